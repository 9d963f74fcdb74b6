#include "platform/integrity/module_checksum.hpp"

#include <algorithm>
#include <cstring>

#include "platform/integrity/crc32c.hpp"

namespace corvalen::integrity {
namespace {

using Masked = ModuleChecksumStream::Masked;

std::array<Masked, 3> maskedRanges(const ModuleLayout& layout) {
  return {{{offsetof(Elf64_Ehdr, e_shoff), sizeof(Elf64_Ehdr::e_shoff)},
           {offsetof(Elf64_Ehdr, e_shnum), sizeof(Elf64_Ehdr::e_shnum) + sizeof(Elf64_Ehdr::e_shstrndx)},
           {layout.stamp ? layout.stamp->checksumOffset : 0, layout.stamp ? sizeof(std::uint32_t) : 0}}};
}

// Where the masked bytes that `at` falls in end, within `end`: `at` itself where it falls in none.
// The masks may overlap; each is at most eight bytes long.
std::uint64_t maskedUntil(std::uint64_t at, std::uint64_t end, const std::array<Masked, 3>& masks) {
  std::uint64_t until = at;
  for (const Masked& mask : masks) {
    if (mask.start <= at && at - mask.start < mask.length) {
      until = std::max(until, std::min(mask.start + mask.length, end));
    }
  }
  return until;
}

// Where the first mask that starts past `at` starts, within `end`.
std::uint64_t unmaskedUntil(std::uint64_t at, std::uint64_t end, const std::array<Masked, 3>& masks) {
  std::uint64_t until = end;
  for (const Masked& mask : masks) {
    if (mask.start > at && mask.length > 0) {
      until = std::min(until, mask.start);
    }
  }
  return until;
}

// Extends `crc` by the file's bytes [from, to), of which `bytes` holds those from `from` on, with
// the masked ones counted as zeros. Nothing is written: `bytes` may be what goes into a copy.
std::uint32_t extendMasked(std::uint32_t crc, const unsigned char* bytes, std::uint64_t from,
                           std::uint64_t to, const std::array<Masked, 3>& masks) noexcept {
  static constexpr unsigned char kZeros[8] = {};
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t zeros = maskedUntil(at, to, masks);
    if (zeros > at) {
      crc = extendCrc32c(crc, kZeros, zeros - at);
      at = zeros;
      continue;
    }
    const std::uint64_t plain = unmaskedUntil(at, to, masks);
    crc = extendCrc32c(crc, bytes + (at - from), plain - at);
    at = plain;
  }
  return crc;
}

// Chunks of the file read at a time where the checksum reads the file itself.
constexpr std::size_t kReadChunk = std::size_t{64} << 10U;

}  // namespace

ModuleChecksumStream::ModuleChecksumStream(const ModuleLayout& layout) : masks_(maskedRanges(layout)) {
  ranges_.reserve(2 + layout.segments.size());
  addRange(0, sizeof(Elf64_Ehdr));
  addRange(layout.header.e_phoff, layout.segments.size() * sizeof(Elf64_Phdr));
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type == PT_LOAD) {
      addRange(segment.p_offset, segment.p_filesz);
    }
  }
}

// An empty range adds nothing to the checksum, and is left out.
void ModuleChecksumStream::addRange(std::uint64_t start, std::uint64_t length) {
  if (length > 0) {
    ranges_.push_back({start, length, ranges_.size(), length});
    end_ = std::max(end_, start + length);
  }
}

void ModuleChecksumStream::add(std::uint64_t offset, const unsigned char* bytes,
                               std::size_t length) noexcept {
  const std::uint64_t end = offset + length;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    Range& range = ranges_[i];
    const std::uint64_t at = range.start + range.done;
    if (range.done == range.length || at < offset || at >= end) {
      continue;
    }
    if (range.done == 0 && i > 0 && ranges_[i - 1].done == ranges_[i - 1].length) {
      const Range& before = ranges_[i - 1];
      range.crc = before.crc;
      range.first = before.first;
      range.covered = before.covered + range.length;
    }
    const std::uint64_t until = std::min(range.start + range.length, end);
    range.crc = extendMasked(range.crc, bytes + (at - offset), at, until, masks_);
    range.done += until - at;
  }
}

std::uint64_t ModuleChecksumStream::nextNeeded(std::uint64_t offset) const noexcept {
  std::uint64_t next = end_;
  for (const Range& range : ranges_) {
    const std::uint64_t at = range.start + range.done;
    if (range.done < range.length && at >= offset) {
      next = std::min(next, at);
    }
  }
  return next;
}

std::optional<std::uint32_t> ModuleChecksumStream::checksum() const noexcept {
  if (std::any_of(ranges_.begin(), ranges_.end(),
                  [](const Range& range) { return range.done != range.length; })) {
    return std::nullopt;
  }
  // The chains from the last back to the first, each joined in front of those after it.
  std::uint32_t crc = 0;
  std::uint64_t after = 0;
  for (std::size_t last = ranges_.size(); last > 0;) {
    const Range& chain = ranges_[last - 1];
    crc = combineCrc32c(chain.crc, crc, after);
    after += chain.covered;
    last = chain.first;
  }
  return crc;
}

bool sameLayout(const ModuleLayout& one, const ModuleLayout& other) noexcept {
  const auto slot = [](const ModuleLayout& layout) {
    return layout.stamp ? std::optional(layout.stamp->checksumOffset) : std::nullopt;
  };
  return one.fileSize == other.fileSize && std::memcmp(&one.header, &other.header, sizeof one.header) == 0 &&
         std::equal(
             one.segments.begin(), one.segments.end(), other.segments.begin(), other.segments.end(),
             [](const Elf64_Phdr& a, const Elf64_Phdr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }) &&
         slot(one) == slot(other);
}

std::variant<std::uint32_t, int> moduleChecksum(int fd, const ModuleLayout& layout) {
  ModuleChecksumStream stream(layout);
  std::vector<unsigned char> chunk(std::min<std::uint64_t>(kReadChunk, stream.end()));
  for (std::uint64_t at = stream.nextNeeded(0); at < stream.end(); at = stream.nextNeeded(at)) {
    const std::size_t part = std::min<std::uint64_t>(chunk.size(), stream.end() - at);
    if (const auto error = readExactly(fd, chunk.data(), part, at)) {
      return *error;
    }
    stream.add(at, chunk.data(), part);
    at += part;
  }
  // Every range lies inside [0, end()), and every byte of it that was needed was read.
  return *stream.checksum();
}

}  // namespace corvalen::integrity
