#include "platform/integrity/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

namespace corvalen::integrity {
namespace {

using Extend = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t) noexcept;

// The ways this machine can compute it: the table always, the instruction where there is one.
std::vector<std::pair<const char*, Extend>> implementations() {
  std::vector<std::pair<const char*, Extend>> ways = {{"portable", &extendCrc32cPortable}};
  if (hasCrc32cInstruction()) {
    ways.emplace_back("hardware", &extendCrc32cHardware);
  }
  ways.emplace_back("chosen", &extendCrc32c);
  return ways;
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

}  // namespace
}  // namespace corvalen::integrity
