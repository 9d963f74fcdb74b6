#include "platform/integrity/module_checksum.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "platform/integrity/crc32c.hpp"

namespace corvalen::integrity {
namespace {

// A range of file bytes that counts as zeros.
struct Masked {
  std::uint64_t start;
  std::uint64_t length;
};

std::array<Masked, 3> maskedRanges(const ModuleLayout& layout) {
  return {{{offsetof(Elf64_Ehdr, e_shoff), sizeof(Elf64_Ehdr::e_shoff)},
           {offsetof(Elf64_Ehdr, e_shnum), sizeof(Elf64_Ehdr::e_shnum) + sizeof(Elf64_Ehdr::e_shstrndx)},
           {layout.stamp ? layout.stamp->checksumOffset : 0, layout.stamp ? sizeof(std::uint32_t) : 0}}};
}

// Zeroes what of the masked ranges falls in `chunk`, which holds the file's bytes from `offset`.
void applyMasks(unsigned char* chunk, std::size_t length, std::uint64_t offset,
                const std::array<Masked, 3>& masks) {
  const std::uint64_t end = offset + length;
  for (const Masked& mask : masks) {
    const std::uint64_t from = std::max(mask.start, offset);
    const std::uint64_t to = std::min(mask.start + mask.length, end);
    if (from < to) {
      std::memset(chunk + (from - offset), 0, to - from);
    }
  }
}

// Extends `crc` by the file's bytes [start, start + length), masked, read a chunk at a time.
std::variant<std::uint32_t, int> extendByRange(int fd, std::uint32_t crc, std::uint64_t start,
                                               std::uint64_t length, const std::array<Masked, 3>& masks) {
  unsigned char chunk[4096];
  while (length > 0) {
    const std::size_t part = std::min<std::uint64_t>(length, sizeof chunk);
    if (const auto error = readExactly(fd, chunk, part, start)) {
      return *error;
    }
    applyMasks(chunk, part, start, masks);
    crc = extendCrc32c(crc, chunk, part);
    start += part;
    length -= part;
  }
  return crc;
}

}  // namespace

std::variant<std::uint32_t, int> moduleChecksum(int fd, const ModuleLayout& layout) {
  const std::array<Masked, 3> masks = maskedRanges(layout);
  std::variant<std::uint32_t, int> crc = extendByRange(fd, 0, 0, sizeof(Elf64_Ehdr), masks);
  const auto extend = [&](std::uint64_t start, std::uint64_t length) {
    if (const auto* sofar = std::get_if<std::uint32_t>(&crc)) {
      crc = extendByRange(fd, *sofar, start, length, masks);
    }
  };
  extend(layout.header.e_phoff, layout.segments.size() * sizeof(Elf64_Phdr));
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type == PT_LOAD) {
      extend(segment.p_offset, segment.p_filesz);
    }
  }
  return crc;
}

}  // namespace corvalen::integrity
