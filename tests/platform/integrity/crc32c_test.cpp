#include "platform/integrity/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

namespace corvalen::integrity {
namespace {

// The ways this machine can compute it: the table always, the instruction where there is one, in
// three chains where the carry-less multiply that joins them is there too.
std::vector<std::pair<const char*, ExtendCrc32c>> implementations() {
  const Crc32cInstructions here = processorCrc32cInstructions();
  std::vector<std::pair<const char*, ExtendCrc32c>> ways = {{"portable", &extendCrc32cPortable}};
  if (here.crc32) {
    ways.emplace_back("one chain", &extendCrc32cOneChain);
  }
  if (here.crc32 && here.carrylessMultiply) {
    ways.emplace_back("three chains", &extendCrc32cThreeChains);
  }
  ways.emplace_back("chosen", &extendCrc32c);
  return ways;
}

// A processor that lacks an instruction is never given a way that runs it (it would end in
// SIGILL): the CRC32 instruction needs SSE4.2, and the carry-less multiply that joins chains and
// checksums needs PCLMUL, with the CRC32 instruction that reduces its product.
TEST(Crc32c, TakesOnlyWaysThatTheProcessorCanRun) {
  struct Case {
    Crc32cInstructions offered;
    ExtendCrc32c extend;
    CombineCrc32c combine;
  };
  const std::vector<Case> cases = {
      {{.crc32 = false, .carrylessMultiply = false}, &extendCrc32cPortable, &combineCrc32cPortable},
      {{.crc32 = true, .carrylessMultiply = false}, &extendCrc32cOneChain, &combineCrc32cPortable},
      {{.crc32 = false, .carrylessMultiply = true}, &extendCrc32cPortable, &combineCrc32cPortable},
      {{.crc32 = true, .carrylessMultiply = true}, &extendCrc32cThreeChains, &combineCrc32cHardware},
  };
  for (const auto& [offered, extend, combine] : cases) {
    EXPECT_TRUE(extendCrc32cFor(offered) == extend)
        << "SSE4.2 " << offered.crc32 << ", PCLMUL " << offered.carrylessMultiply;
    EXPECT_TRUE(combineCrc32cFor(offered) == combine)
        << "SSE4.2 " << offered.crc32 << ", PCLMUL " << offered.carrylessMultiply;
  }
}

std::vector<unsigned char> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Crc32c, GivesTheKnownChecksums) {
  // The check value of the algorithm, and the vectors of RFC 3720 (iSCSI), appendix B.4.
  std::vector<unsigned char> ascending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  const std::vector<unsigned char> descending(ascending.rbegin(), ascending.rend());
  const std::vector<std::pair<std::vector<unsigned char>, std::uint32_t>> vectors = {
      {{}, 0},
      {bytesOf("123456789"), 0xE3069283},
      {std::vector<unsigned char>(32, 0x00), 0x8A9136AA},
      {std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const auto& [name, extend] : implementations()) {
    for (const auto& [bytes, expected] : vectors) {
      EXPECT_EQ(extend(0, bytes.data(), bytes.size()), expected) << name << ", " << bytes.size() << " bytes";
    }
  }
}

TEST(Crc32c, AgreesAcrossLengthsAlignmentsAndSplits) {
  std::mt19937 random(1216);
  std::vector<unsigned char> bytes(1000);
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length = 0; length + start <= 300; ++length) {
      const unsigned char* data = bytes.data() + start;
      const std::uint32_t whole = extendCrc32cPortable(0, data, length);
      for (const auto& [name, extend] : implementations()) {
        ASSERT_EQ(extend(0, data, length), whole) << name << " from " << start << ", " << length << " bytes";
        const std::size_t split = length / 3;
        ASSERT_EQ(extend(extend(0, data, split), data + split, length - split), whole)
            << name << " split at " << split << " of " << length;
      }
    }
  }
}

// Random bytes, the same on every run.
std::vector<unsigned char> randomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(count);
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  return bytes;
}

// The hardware path runs three chains over blocks of three lanes of 8 KiB, then of 256 bytes, then
// one chain: lengths at and beside each block's edge, at every alignment, from any CRC so far.
TEST(Crc32c, AgreesOverLongRunsAtTheEdgesOfTheirBlocks) {
  const std::vector<unsigned char> bytes = randomBytes((std::size_t{1} << 20U) + 64, 2417);
  std::vector<std::size_t> lengths;
  for (const std::size_t block : {std::size_t{3} * 256, std::size_t{3} * 8192}) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      for (const std::size_t beside :
           {block * count - 1, block * count, block * count + 1, block * count + 7}) {
        lengths.push_back(beside);
      }
    }
  }
  lengths.push_back(3 * 8192 + 3 * 256 + 255);
  std::mt19937 random(77);
  for (int draw = 0; draw < 200; ++draw) {
    lengths.push_back(random() % (std::size_t{1} << 20U));
  }
  for (const std::size_t length : lengths) {
    const std::size_t start = random() % 64;
    const auto sofar = static_cast<std::uint32_t>(random());
    const std::uint32_t expected = extendCrc32cPortable(sofar, bytes.data() + start, length);
    for (const auto& [name, extend] : implementations()) {
      ASSERT_EQ(extend(sofar, bytes.data() + start, length), expected)
          << name << " from " << start << ", " << length << " bytes";
    }
  }
}

// Joining the CRCs of two runs of bytes gives the CRC of the two, one after the other, at every
// length of the second: none, a few bytes, and lengths whose bits take every power of x apart.
TEST(Crc32c, CombinesTheChecksumsOfTwoRunsIntoThatOfBoth) {
  const std::vector<unsigned char> bytes = randomBytes(std::size_t{3} << 20U, 4242);
  std::vector<std::pair<std::size_t, std::size_t>> splits = {{0, 0}, {0, 1}, {1, 0}, {5, 3}, {1000, 1}};
  for (std::size_t bit = 0; bit < 21; ++bit) {
    splits.emplace_back(17, std::size_t{1} << bit);
    splits.emplace_back(4096, (std::size_t{1} << bit) - 1 + (bit % 3));
  }
  splits.emplace_back(1 << 20, (std::size_t{2} << 20U) - 3);
  std::vector<std::pair<const char*, CombineCrc32c>> ways = {{"portable", &combineCrc32cPortable}};
  if (const Crc32cInstructions here = processorCrc32cInstructions(); here.crc32 && here.carrylessMultiply) {
    ways.emplace_back("hardware", &combineCrc32cHardware);
  }
  ways.emplace_back("chosen", &combineCrc32c);
  const std::uint32_t some = extendCrc32cPortable(0, bytes.data(), 100);
  const std::vector<unsigned char> zeros(8);
  const std::uint32_t eightZeros = extendCrc32cPortable(0, zeros.data(), zeros.size());
  for (const auto& [name, combine] : ways) {
    for (const auto& [first, second] : splits) {
      const std::uint32_t firstCrc = extendCrc32cPortable(0, bytes.data(), first);
      const std::uint32_t secondCrc = extendCrc32cPortable(0, bytes.data() + first, second);
      EXPECT_EQ(combine(firstCrc, secondCrc, second), extendCrc32cPortable(0, bytes.data(), first + second))
          << name << ": " << first << " then " << second << " bytes";
    }
    // The second run's CRC counts for itself: zeros after a run are not no run at all.
    EXPECT_EQ(combine(some, 0, 0), some) << name;
    EXPECT_NE(combine(some, eightZeros, zeros.size()), some) << name;
  }
}

}  // namespace
}  // namespace corvalen::integrity
