#pragma once

// Module files made up in memory for the tests of the layout reader and the checksum: an ELF
// header, a program header table and notes placed where a test wants them, and every other byte
// one that is never zero, so that a byte wrongly counted as zero changes the checksum.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/abi/module_stamp.hpp"

namespace corvalen::testing {

using Bytes = std::vector<unsigned char>;

// What the made-up stamp notes hold as their checksum, so that a test sees the slot was read.
inline constexpr std::uint32_t kSyntheticChecksum = 0x5EED1234;

inline std::uint64_t alignedTo(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Where a note's description starts, counted from the note: after its 12-byte header and its name,
// at the alignment of its segment.
inline std::uint64_t noteDescriptionAt(std::uint64_t nameSize, std::uint64_t alignment) {
  return alignedTo(12 + nameSize, alignment);
}

struct SyntheticModule {
  // `size` bytes of filler, then the header of an x86-64 shared object whose program header table
  // of `segments` entries starts at byte 64. Its section-header fields hold what `strip` could
  // have written there.
  SyntheticModule(std::size_t size, std::uint16_t segments) : bytes(size) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<unsigned char>(1 + (i * 131 + (i >> 8U)) % 255);
    }
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x1122334455667788;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_shoff = 0x0102030405060708;
    header.e_flags = 0x0A0B0C0D;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = segments;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 0x1B1C;
    header.e_shstrndx = 0x1D1E;
    put(0, header);
  }

  template <class Value>
  void put(std::uint64_t at, const Value& value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }

  void setSegment(std::size_t index, std::uint32_t type, std::uint64_t offset, std::uint64_t size,
                  std::uint64_t alignment = 4) {
    Elf64_Phdr segment{};
    segment.p_type = type;
    segment.p_flags = PF_R;
    segment.p_offset = offset;
    segment.p_vaddr = offset;
    segment.p_paddr = offset;
    segment.p_filesz = size;
    segment.p_memsz = size;
    segment.p_align = alignment;
    put(sizeof(Elf64_Ehdr) + index * sizeof(Elf64_Phdr), segment);
  }

  // Writes a note header at `at` and the name after it (its padding and description stay filler);
  // returns where the next note starts in a segment aligned to `alignment`.
  std::uint64_t putNote(std::uint64_t at, std::string_view name, std::uint32_t descriptionSize,
                        std::uint32_t type, std::uint64_t alignment = 4) {
    if (at < tableEnd()) {
      throw std::logic_error("a note would overwrite the program header table");
    }
    const std::uint32_t header[3] = {static_cast<std::uint32_t>(name.size()), descriptionSize, type};
    put(at, header);
    std::memcpy(bytes.data() + at + sizeof header, name.data(), name.size());
    return at + alignedTo(noteDescriptionAt(name.size(), alignment) + descriptionSize, alignment);
  }

  // Writes the stamp's note at `at`, stamped with kSyntheticChecksum; returns where its checksum
  // word lies.
  std::uint64_t putStampNote(std::uint64_t at, std::uint64_t alignment = 4) {
    const std::string_view owner(abi::kStampOwner, sizeof abi::kStampOwner);
    putNote(at, owner, 8, abi::kStampNoteType, alignment);
    const std::uint64_t description = at + noteDescriptionAt(owner.size(), alignment);
    put(description, abi::StampAlgorithm::kCrc32c);
    put(description + 4, kSyntheticChecksum);
    return description + 4;
  }

  [[nodiscard]] std::uint64_t tableEnd() const {
    std::uint16_t segments = 0;
    std::memcpy(&segments, bytes.data() + offsetof(Elf64_Ehdr, e_phnum), sizeof segments);
    return sizeof(Elf64_Ehdr) + segments * sizeof(Elf64_Phdr);
  }

  Bytes bytes;
};

// Bytes in an unnamed temporary file, open for reading and writing while the object lives.
class TemporaryFile {
 public:
  explicit TemporaryFile(const Bytes& bytes) : file_(std::tmpfile()) {
    if (file_ != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), file_);
      std::fflush(file_);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile(TemporaryFile&&) = delete;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }

  // -1 when no temporary file could be made, which every read then reports.
  [[nodiscard]] int fd() const { return file_ != nullptr ? fileno(file_) : -1; }

 private:
  std::FILE* file_;
};

}  // namespace corvalen::testing
