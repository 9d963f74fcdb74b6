#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/integrity/module_layout.hpp"

namespace corvalen::integrity {

// The checksum of the module file `fd`, laid out as `layout` says, that its stamp slot holds once
// stamped: the CRC-32C of the bytes the loader uses, in this order: the ELF header, the program
// header table, then the file bytes of each loadable segment in the table's order. Wherever they
// appear, the ELF header's section-header fields (e_shoff, e_shnum, e_shstrndx), which `strip`
// rewrites and the loader never reads, and the slot's own checksum word count as zero bytes.
// Gives the checksum, or the errno of a read that failed (0: the file ended early).
[[nodiscard]] std::variant<std::uint32_t, int> moduleChecksum(int fd, const ModuleLayout& layout);

// Whether the checksum covers the same bytes of a file laid out as `one` as of one laid out as
// `other`: whether their headers, program headers and stamp slots are the same.
[[nodiscard]] bool sameLayout(const ModuleLayout& one, const ModuleLayout& other) noexcept;

// The same checksum, made from the file's bytes as they pass in the file's order, a chunk at a
// time, so that one pass over the file (a copy of it, say) checksums it too, though the ranges it
// covers are in the table's order, not the file's, and may overlap. Each range keeps a CRC of its
// own, extended by what of each chunk falls in it; the checksum joins them in the table's order.
// A range whose first bytes come once the range before it is whole goes on from that range's CRC,
// so that ranges in the file's order, as a linker lays them out, make a few chains to join.
class ModuleChecksumStream {
 public:
  explicit ModuleChecksumStream(const ModuleLayout& layout);

  // Takes the file's bytes [offset, offset + length). Chunks come in the file's order, each from
  // where the one before ended or further on; a range whose bytes were passed over is never whole.
  void add(std::uint64_t offset, const unsigned char* bytes, std::size_t length) noexcept;

  // Where the first byte that a range still needs lies, at `offset` or past it: the end of the
  // file's bytes that count (end()) when none does.
  [[nodiscard]] std::uint64_t nextNeeded(std::uint64_t offset) const noexcept;
  // Where the last range that counts ends.
  [[nodiscard]] std::uint64_t end() const noexcept { return end_; }

  // The checksum, once every range has had all its bytes; nothing before.
  [[nodiscard]] std::optional<std::uint32_t> checksum() const noexcept;

  // A range of file bytes that counts as zeros.
  struct Masked {
    std::uint64_t start;
    std::uint64_t length;
  };

 private:
  // One of the file's ranges that the checksum covers, and how far it has come: its CRC is that of
  // the ranges from number `first` to this one, `covered` bytes in all.
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::size_t first = 0;
    std::uint64_t covered = 0;
    std::uint64_t done = 0;
    std::uint32_t crc = 0;
  };

  void addRange(std::uint64_t start, std::uint64_t length);

  std::vector<Range> ranges_;  // in the checksum's order, none empty
  std::array<Masked, 3> masks_;
  std::uint64_t end_ = 0;
};

}  // namespace corvalen::integrity
