#pragma once

// What the host's tests share: the fixture modules, and module files to damage or restamp.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "tests/support/process.hpp"

namespace corvalen::testing {

// The fixture module NAME (tests/host/fixtures/NAME.cpp).
inline std::string fixture(const std::string& name) {
  return std::string(CORVALEN_FIXTURE_DIR) + "/" + name + ".so";
}

inline std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture NAME copied into `dir`, for LD_PRELOAD, which splits its value at spaces and colons:
// the build tree's own path may hold either.
inline std::string preloadable(const TempDir& dir, const std::string& name) {
  std::string copy = dir.path() + "/" + name + ".so";
  std::filesystem::copy_file(fixture(name), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// Stamps the module at `path` with the build's own tool; its exit status.
inline int stamp(const std::string& path) {
  return runProcess(CORVALEN_STAMP_TOOL, {path}).status;
}

// A module file and its headers, to damage as an interrupted copy or a bad build would.
struct ModuleBytes {
  std::string bytes = contentsOf(CORVALEN_MODULE);

  [[nodiscard]] Elf64_Ehdr header() const {
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
  }
  void setHeader(const Elf64_Ehdr& header) { std::memcpy(bytes.data(), &header, sizeof header); }
  [[nodiscard]] Elf64_Phdr segment(std::size_t i) const {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header().e_phoff + i * sizeof segment, sizeof segment);
    return segment;
  }
  void setSegment(std::size_t i, const Elf64_Phdr& segment) {
    std::memcpy(bytes.data() + header().e_phoff + i * sizeof segment, &segment, sizeof segment);
  }
  // The index of the last loadable segment, and where the last byte of any of them ends.
  [[nodiscard]] std::pair<std::size_t, std::uint64_t> lastLoad() const {
    std::pair<std::size_t, std::uint64_t> last{0, 0};
    for (std::size_t i = 0; i < header().e_phnum; ++i) {
      if (segment(i).p_type == PT_LOAD) {
        last = {i, std::max(last.second, segment(i).p_offset + segment(i).p_filesz)};
      }
    }
    return last;
  }
  // Where the section NAME lies in the file, from the section headers of the unstripped module.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> section(std::string_view name) const {
    const Elf64_Ehdr elf = header();
    const auto sectionAt = [&](std::size_t i) {
      Elf64_Shdr section{};
      std::memcpy(&section, bytes.data() + elf.e_shoff + i * sizeof section, sizeof section);
      return section;
    };
    const Elf64_Shdr names = sectionAt(elf.e_shstrndx);
    for (std::size_t i = 0; i < elf.e_shnum; ++i) {
      const Elf64_Shdr section = sectionAt(i);
      if (name == bytes.c_str() + names.sh_offset + section.sh_name) {
        return {section.sh_offset, section.sh_size};
      }
    }
    return {0, 0};
  }
};

}  // namespace corvalen::testing
