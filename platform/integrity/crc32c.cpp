#include "platform/integrity/crc32c.hpp"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace corvalen::integrity {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // Castagnoli's, bit-reflected

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? (crc >> 1U) ^ kPolynomial : crc >> 1U;
    }
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8U) ^ tables[0][previous & 0xFFU];
    }
  }
  return tables;
}

constexpr Tables kTables = makeTables();

std::uint64_t load64(const unsigned char* at) noexcept {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);  // x86-64 is little-endian, as the slicing assumes
  return value;
}

}  // namespace

std::uint32_t extendCrc32cPortable(std::uint32_t crc, const unsigned char* data,
                                   std::size_t length) noexcept {
  std::uint32_t state = ~crc;
  for (; length >= 8; data += 8, length -= 8) {
    const std::uint64_t word = load64(data) ^ state;
    state = kTables[7][word & 0xFFU] ^ kTables[6][(word >> 8U) & 0xFFU] ^ kTables[5][(word >> 16U) & 0xFFU] ^
            kTables[4][(word >> 24U) & 0xFFU] ^ kTables[3][(word >> 32U) & 0xFFU] ^
            kTables[2][(word >> 40U) & 0xFFU] ^ kTables[1][(word >> 48U) & 0xFFU] ^ kTables[0][word >> 56U];
  }
  for (; length > 0; ++data, --length) {
    state = (state >> 8U) ^ kTables[0][(state ^ *data) & 0xFFU];
  }
  return ~state;
}

__attribute__((target("sse4.2"))) std::uint32_t extendCrc32cHardware(std::uint32_t crc,
                                                                     const unsigned char* data,
                                                                     std::size_t length) noexcept {
  std::uint64_t state = ~crc;
  // Four words a round: fewer instructions spent on the loop than on the checksum.
  for (; length >= 32; data += 32, length -= 32) {
    state = _mm_crc32_u64(state, load64(data));
    state = _mm_crc32_u64(state, load64(data + 8));
    state = _mm_crc32_u64(state, load64(data + 16));
    state = _mm_crc32_u64(state, load64(data + 24));
  }
  for (; length >= 8; data += 8, length -= 8) {
    state = _mm_crc32_u64(state, load64(data));
  }
  auto narrow = static_cast<std::uint32_t>(state);
  for (; length > 0; ++data, --length) {
    narrow = _mm_crc32_u8(narrow, *data);
  }
  return ~narrow;
}

// Read from what the run time found out about the processor as the program started.
bool hasCrc32cInstruction() noexcept {
  return __builtin_cpu_supports("sse4.2") != 0;
}

std::uint32_t extendCrc32c(std::uint32_t crc, const unsigned char* data, std::size_t length) noexcept {
  return hasCrc32cInstruction() ? extendCrc32cHardware(crc, data, length)
                                : extendCrc32cPortable(crc, data, length);
}

}  // namespace corvalen::integrity
