#include "platform/integrity/crc32c.hpp"

#include <nmmintrin.h>
#include <wmmintrin.h>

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

// Polynomials over GF(2) modulo P, bit-reflected as the CRC's state is: bit 31 is the coefficient
// of x^0, bit 0 that of x^31. Shifting a CRC's state past n zero bytes multiplies it by x^(8n).
constexpr std::uint32_t kOne = 0x80000000U;

constexpr std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t term = kOne; term != 0; term >>= 1U) {
    if ((a & term) != 0) {
      product ^= b;
    }
    b = (b & 1U) != 0 ? (b >> 1U) ^ kPolynomial : b >> 1U;  // b times x
  }
  return product;
}

// x^(2^k) modulo P for each k, so that x^n is the product of those of n's bits.
using Powers = std::array<std::uint32_t, 67>;

constexpr Powers makePowers() {
  Powers powers{};
  powers[0] = kOne >> 1U;  // x
  for (std::size_t k = 1; k < powers.size(); ++k) {
    powers[k] = multiplyModP(powers[k - 1], powers[k - 1]);
  }
  return powers;
}

constexpr Powers kPowers = makePowers();

// x^(n * 2^scale) modulo P.
constexpr std::uint32_t xPowerModP(std::uint64_t n, std::size_t scale = 0) noexcept {
  std::uint32_t power = kOne;
  for (std::size_t k = scale; n != 0; n >>= 1U, ++k) {
    if ((n & 1U) != 0) {
      power = multiplyModP(power, kPowers[k]);
    }
  }
  return power;
}

__attribute__((target("sse4.2"))) std::uint64_t oneChain(std::uint64_t state, const unsigned char* data,
                                                         std::size_t length) noexcept {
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
  return narrow;
}

// The carry-less product of a state and a factor reads, as a reflected polynomial of degree 63,
// as their product times x, which the CRC32 instruction then multiplies by x^32 and reduces modulo
// P: the state times the factor times x^33. So to shift a state past n bytes, the factor is
// x^(8n - 33), for n of 5 bytes or more.
__attribute__((target("sse4.2,pclmul"))) std::uint64_t shifted(std::uint64_t state,
                                                               std::uint32_t factor) noexcept {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(state)), _mm_cvtsi64_si128(factor), 0);
  return _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)));
}

constexpr std::uint32_t shiftFactor(std::size_t bytes) noexcept {
  return xPowerModP(8 * bytes - 33);
}

// x^-1 modulo P, which P's constant term makes (P - 1) / x; and x^(2^k - 33) for each k, the
// factors that shift a state past 2^k bits.
constexpr std::uint32_t kInverseOfX = (kPolynomial << 1U) | 1U;
static_assert(multiplyModP(kInverseOfX, kOne >> 1U) == kOne);

constexpr Powers makeShiftFactors() {
  std::uint32_t inverse33 = kOne;
  for (int k = 0; k < 33; ++k) {
    inverse33 = multiplyModP(inverse33, kInverseOfX);
  }
  Powers factors{};
  for (std::size_t k = 0; k < factors.size(); ++k) {
    factors[k] = multiplyModP(kPowers[k], inverse33);
  }
  return factors;
}

constexpr Powers kShiftFactors = makeShiftFactors();

// `crc` times x^(8 * bytes) modulo P, a carry-less multiply for each bit of `bytes`.
__attribute__((target("sse4.2,pclmul"))) std::uint32_t shiftedPast(std::uint32_t crc,
                                                                   std::uint64_t bytes) noexcept {
  std::uint64_t state = crc;
  for (std::size_t k = 3; bytes != 0; bytes >>= 1U, ++k) {
    if ((bytes & 1U) != 0) {
      state = shifted(state, kShiftFactors[k]);
    }
  }
  return static_cast<std::uint32_t>(state);
}

// The CRC32 instruction takes three cycles to give a result and can start one every cycle: three
// independent chains over three lanes of a block keep it busy, where one chain waits on itself.
// The first lane's chain goes on from `state`, the others start from zero; the first's state is
// then shifted past the other two lanes and the second's past the third, and the three added
// (the CRC is linear). Takes as many whole blocks of three lanes of `kLane` bytes as there are.
template <std::size_t kLane>
__attribute__((target("sse4.2,pclmul"))) std::uint64_t threeChains(std::uint64_t state,
                                                                   const unsigned char*& data,
                                                                   std::size_t& length) noexcept {
  constexpr std::uint32_t kPastOneLane = shiftFactor(kLane);
  constexpr std::uint32_t kPastTwoLanes = shiftFactor(2 * kLane);
  for (; length >= 3 * kLane; data += 3 * kLane, length -= 3 * kLane) {
    std::uint64_t first = state;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    // Two words of each lane a round: fewer instructions spent on the loop.
    for (std::size_t at = 0; at < kLane; at += 16) {
      first = _mm_crc32_u64(first, load64(data + at));
      second = _mm_crc32_u64(second, load64(data + kLane + at));
      third = _mm_crc32_u64(third, load64(data + 2 * kLane + at));
      first = _mm_crc32_u64(first, load64(data + at + 8));
      second = _mm_crc32_u64(second, load64(data + kLane + at + 8));
      third = _mm_crc32_u64(third, load64(data + 2 * kLane + at + 8));
    }
    state = shifted(first, kPastTwoLanes) ^ shifted(second, kPastOneLane) ^ third;
  }
  return state;
}

// Lanes of 8 KiB for long runs, of 256 bytes for what they leave.
constexpr std::size_t kLongLane = 8192;
constexpr std::size_t kShortLane = 256;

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

std::uint32_t extendCrc32cOneChain(std::uint32_t crc, const unsigned char* data,
                                   std::size_t length) noexcept {
  return ~static_cast<std::uint32_t>(oneChain(~crc, data, length));
}

std::uint32_t extendCrc32cThreeChains(std::uint32_t crc, const unsigned char* data,
                                      std::size_t length) noexcept {
  std::uint64_t state = ~crc;
  state = threeChains<kLongLane>(state, data, length);
  state = threeChains<kShortLane>(state, data, length);
  return ~static_cast<std::uint32_t>(oneChain(state, data, length));
}

// Read from what the run time found out about the processor as the program started.
Crc32cInstructions processorCrc32cInstructions() noexcept {
  return {.crc32 = __builtin_cpu_supports("sse4.2") != 0,
          .carrylessMultiply = __builtin_cpu_supports("pclmul") != 0};
}

ExtendCrc32c extendCrc32cFor(Crc32cInstructions offered) noexcept {
  if (!offered.crc32) {
    return &extendCrc32cPortable;
  }
  return offered.carrylessMultiply ? &extendCrc32cThreeChains : &extendCrc32cOneChain;
}

CombineCrc32c combineCrc32cFor(Crc32cInstructions offered) noexcept {
  return offered.crc32 && offered.carrylessMultiply ? &combineCrc32cHardware : &combineCrc32cPortable;
}

std::uint32_t extendCrc32c(std::uint32_t crc, const unsigned char* data, std::size_t length) noexcept {
  return extendCrc32cFor(processorCrc32cInstructions())(crc, data, length);
}

std::uint32_t combineCrc32cPortable(std::uint32_t first, std::uint32_t second,
                                    std::uint64_t secondLength) noexcept {
  return multiplyModP(xPowerModP(secondLength, 3), first) ^ second;
}

std::uint32_t combineCrc32cHardware(std::uint32_t first, std::uint32_t second,
                                    std::uint64_t secondLength) noexcept {
  return shiftedPast(first, secondLength) ^ second;
}

std::uint32_t combineCrc32c(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) noexcept {
  return combineCrc32cFor(processorCrc32cInstructions())(first, second, secondLength);
}

}  // namespace corvalen::integrity
