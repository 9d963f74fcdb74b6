// The module checksum held to its definition, composed here from the bytes themselves: the masked
// fields zeroed in a copy, then CRC-32C over the ELF header, the program header table and the
// file bytes of each loadable segment in the table's order. The files put the masked fields
// where segments start and end and where the checksum reads its chunks, and fill every other
// byte with something that is not zero.
#include "platform/integrity/module_checksum.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/integrity/crc32c.hpp"
#include "tests/platform/integrity/synthetic_module.hpp"

namespace corvalen::integrity {
namespace {

using testing::Bytes;
using testing::SyntheticModule;

// What the ELF format puts at these offsets of a 64-bit header.
constexpr std::size_t kPhoffAt = 0x20;
constexpr std::size_t kShoffAt = 0x28;
constexpr std::size_t kPhnumAt = 0x38;
constexpr std::size_t kShnumAt = 0x3C;     // then e_shstrndx, at 0x3E
constexpr std::size_t kHeaderSize = 0x40;  // and each program header is 0x38 bytes
constexpr std::size_t kProgramHeaderSize = 0x38;

template <class Value>
Value at(const Bytes& bytes, std::uint64_t offset) {
  Value value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::uint32_t referenceChecksum(Bytes bytes, std::optional<std::uint64_t> checksumAt) {
  std::memset(bytes.data() + kShoffAt, 0, 8);
  std::memset(bytes.data() + kShnumAt, 0, 4);
  if (checksumAt) {
    std::memset(bytes.data() + *checksumAt, 0, 4);
  }
  const auto table = at<std::uint64_t>(bytes, kPhoffAt);
  const auto count = at<std::uint16_t>(bytes, kPhnumAt);
  std::uint32_t crc = extendCrc32cPortable(0, bytes.data(), kHeaderSize);
  crc = extendCrc32cPortable(crc, bytes.data() + table, count * kProgramHeaderSize);
  for (std::size_t i = 0; i < count; ++i) {
    const auto segment = at<Elf64_Phdr>(bytes, table + i * kProgramHeaderSize);
    if (segment.p_type == PT_LOAD) {
      crc = extendCrc32cPortable(crc, bytes.data() + segment.p_offset, segment.p_filesz);
    }
  }
  return crc;
}

// The checksum of `bytes` as a file, read by the host's own reader.
std::variant<std::uint32_t, int> checksumOf(const Bytes& bytes, std::optional<std::uint64_t> checksumAt) {
  const testing::TemporaryFile file(bytes);
  const auto read = readModuleLayout(file.fd(), bytes.size());
  const auto* layout = std::get_if<ModuleLayout>(&read);
  if (layout == nullptr) {
    ADD_FAILURE() << "not taken for a module: defect "
                  << static_cast<int>(std::get<LayoutProblem>(read).defect);
    return -1;
  }
  EXPECT_EQ(layout->stamp ? std::optional(layout->stamp->checksumOffset) : std::nullopt, checksumAt);
  return moduleChecksum(file.fd(), *layout);
}

TEST(ModuleChecksum, OfTheAppModuleIsItsDefinitionAndItsStamp) {
  std::ifstream in(CORVALEN_MODULE, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), kHeaderSize);
  const testing::TemporaryFile file(bytes);
  const auto read = readModuleLayout(file.fd(), bytes.size());
  ASSERT_TRUE(std::holds_alternative<ModuleLayout>(read));
  const auto& layout = std::get<ModuleLayout>(read);
  ASSERT_TRUE(layout.stamp);
  const std::uint32_t expected = referenceChecksum(bytes, layout.stamp->checksumOffset);
  EXPECT_EQ(std::get<std::uint32_t>(moduleChecksum(file.fd(), layout)), expected);
  EXPECT_EQ(layout.stamp->checksum, expected);
}

// A made-up module, and where its stamp's checksum word lies (none: it has no stamp).
struct Made {
  SyntheticModule module;
  std::optional<std::uint64_t> checksumAt;
};

struct ChecksumCase {
  const char* name;
  std::function<Made()> make;
};

void PrintTo(const ChecksumCase& row, std::ostream* out) {
  *out << row.name;
}

// A module of `segments` program headers whose stamp note starts at `note`, in a note segment that
// is the last entry of the table; the test sets the others.
Made stampedAt(std::size_t size, std::uint16_t segments, std::uint64_t note) {
  SyntheticModule module(size, segments);
  const std::uint64_t word = module.putStampNote(note);
  module.setSegment(segments - 1U, PT_NOTE, note, 32);
  return {module, word};
}

class ModuleChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ModuleChecksumTest, IsItsDefinitionWhereverTheMaskedFieldsFall) {
  const Made made = GetParam().make();
  const auto checksum = checksumOf(made.module.bytes, made.checksumAt);
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(checksum)) << "errno " << std::get<int>(checksum);
  EXPECT_EQ(std::get<std::uint32_t>(checksum), referenceChecksum(made.module.bytes, made.checksumAt));
}

INSTANTIATE_TEST_SUITE_P(Files, ModuleChecksumTest,
                         ::testing::Values(
                             // Fed in chunks of 4096 bytes from a segment's start, the word's first two
                             // bytes end one chunk and its last two begin the next.
                             ChecksumCase{"StampWordAcrossTwoReads",
                                          [] {
                                            Made made = stampedAt(0x3000, 3, 0x1100 - 28);
                                            made.module.setSegment(0, PT_LOAD, 0, 0x100);
                                            made.module.setSegment(1, PT_LOAD, 0x102, 0x2E00);
                                            return made;
                                          }},
                             ChecksumCase{"StampWordInALaterReadOfALaterSegment",
                                          [] {
                                            Made made = stampedAt(0x5000, 4, 0x2000 + 2 * 4096 + 0x100);
                                            made.module.setSegment(0, PT_LOAD, 0, 0x100);
                                            made.module.setSegment(1, PT_LOAD, 0x100, 0x1F00);
                                            made.module.setSegment(2, PT_LOAD, 0x2000, 0x3000);
                                            return made;
                                          }},
                             // Segments that start or end inside e_shoff, e_shnum and e_shstrndx.
                             ChecksumCase{"HeaderFieldsWhereSegmentsStartAndEnd",
                                          [] {
                                            Made made = stampedAt(0x400, 6, 0x200);
                                            made.module.setSegment(0, PT_LOAD, kShoffAt + 4, 0x12);
                                            made.module.setSegment(1, PT_LOAD, kShnumAt + 1, 2);
                                            made.module.setSegment(2, PT_LOAD, kShnumAt + 3, 1);
                                            made.module.setSegment(3, PT_LOAD, 0, kShoffAt + 2);
                                            made.module.setSegment(4, PT_LOAD, 0x100, 0x200);
                                            return made;
                                          }},
                             ChecksumCase{"StampWordWhereSegmentsStartAndEnd",
                                          [] {
                                            Made made = stampedAt(0x400, 5, 0x200);
                                            const std::uint64_t word = *made.checksumAt;
                                            made.module.setSegment(0, PT_LOAD, 0, 0x100);
                                            made.module.setSegment(1, PT_LOAD, word - 8, 10);
                                            made.module.setSegment(2, PT_LOAD, word + 1, 2);
                                            made.module.setSegment(3, PT_LOAD, word + 3, 0x40);
                                            return made;
                                          }},
                             // Loadable segments out of the file's order, overlapping each other, empty, or
                             // beside segments of other types, which count only as entries of the table.
                             ChecksumCase{"SegmentsOutOfOrderAndOfOtherTypes",
                                          [] {
                                            Made made = stampedAt(0x1000, 7, 0x300);
                                            made.module.setSegment(0, PT_LOAD, 0x800, 0x100);
                                            made.module.setSegment(1, PT_DYNAMIC, 0x900, 0x100);
                                            made.module.setSegment(2, PT_LOAD, 0x100, 0x300);
                                            made.module.setSegment(3, PT_LOAD, 0x50, 0);
                                            made.module.setSegment(4, PT_GNU_RELRO, 0x200, 0x80);
                                            made.module.setSegment(5, PT_LOAD, 0, 0x1000);
                                            return made;
                                          }},
                             // The file itself is read 64 KiB at a time from its start: the word across
                             // two reads, in a segment across them too.
                             ChecksumCase{"StampWordAcrossTwoReadsOfALongFile",
                                          [] {
                                            Made made = stampedAt(0x60000, 4, 0x40000 - 30);
                                            made.module.setSegment(0, PT_LOAD, 0, 0x100);
                                            made.module.setSegment(1, PT_LOAD, 0x3FF00, 0x20001);
                                            made.module.setSegment(2, PT_LOAD, 0x100, 0x5FF00);
                                            return made;
                                          }},
                             ChecksumCase{"NoStampSlot",
                                          [] {
                                            SyntheticModule module(0x2000, 2);
                                            module.setSegment(0, PT_LOAD, 0, 0x1100);
                                            module.setSegment(1, PT_LOAD, 0x1000, 0x1000);
                                            return Made{module, {}};
                                          }}),
                         [](const auto& row) { return std::string(row.param.name); });

// The checksum made as the file's bytes pass, in chunks of any size, is the checksum of the file.
TEST_P(ModuleChecksumTest, IsTheSameFromTheBytesAsTheyPassInChunksOfAnySize) {
  const Made made = GetParam().make();
  const Bytes& bytes = made.module.bytes;
  const testing::TemporaryFile file(bytes);
  const auto layout = std::get<ModuleLayout>(readModuleLayout(file.fd(), bytes.size()));
  const std::uint32_t expected = referenceChecksum(bytes, made.checksumAt);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{56}, std::size_t{4095},
                                  std::size_t{4096}, bytes.size()}) {
    ModuleChecksumStream stream(layout);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      stream.add(at, bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
    EXPECT_EQ(stream.checksum(), std::optional(expected)) << "chunks of " << chunk;
  }
}

// A range is whole only once all of its bytes have passed: chunks may pass over bytes that no range
// needs, never over bytes that one does.
TEST(ModuleChecksumStream, GivesNoChecksumUntilEveryRangeHadAllItsBytes) {
  SyntheticModule module(0x2000, 2);
  module.setSegment(0, PT_LOAD, 0, 0x1000);
  module.setSegment(1, PT_LOAD, 0x1800, 0x800);
  const Bytes& bytes = module.bytes;
  const testing::TemporaryFile file(bytes);
  const auto layout = std::get<ModuleLayout>(readModuleLayout(file.fd(), bytes.size()));

  ModuleChecksumStream stream(layout);
  EXPECT_EQ(stream.nextNeeded(0), 0U);
  stream.add(0, bytes.data(), 0x1000);
  EXPECT_EQ(stream.checksum(), std::nullopt);
  EXPECT_EQ(stream.nextNeeded(0x1000), 0x1800U);
  stream.add(0x1800, bytes.data() + 0x1800, 0x800);
  EXPECT_EQ(stream.nextNeeded(0x2000), stream.end());
  EXPECT_EQ(stream.checksum(), std::optional(referenceChecksum(bytes, std::nullopt)));

  ModuleChecksumStream skipping(layout);
  skipping.add(0, bytes.data(), 0x800);
  skipping.add(0x900, bytes.data() + 0x900, 0x1700);
  EXPECT_EQ(skipping.checksum(), std::nullopt);
}

// A checksum taken as one layout says holds for another only where every range is the same.
TEST(ModuleChecksum, TakesLayoutsForTheSameOnlyWhereTheirRangesAre) {
  Made made = stampedAt(0x1000, 3, 0x300);
  made.module.setSegment(0, PT_LOAD, 0, 0x200);
  made.module.setSegment(1, PT_LOAD, 0x200, 0x200);
  made.module.setSegment(2, PT_NOTE, 0x300, 0x40);  // room for a note before the stamp's
  const auto layoutOf = [](const SyntheticModule& module) {
    const testing::TemporaryFile file(module.bytes);
    return std::get<ModuleLayout>(readModuleLayout(file.fd(), module.bytes.size()));
  };
  const ModuleLayout layout = layoutOf(made.module);
  EXPECT_TRUE(sameLayout(layout, layoutOf(made.module)));
  const std::vector<std::pair<const char*, std::function<void(SyntheticModule&)>>> changes = {
      {"a segment's size", [](SyntheticModule& m) { m.setSegment(1, PT_LOAD, 0x200, 0x1FF); }},
      {"a segment's offset", [](SyntheticModule& m) { m.setSegment(0, PT_LOAD, 1, 0x200); }},
      {"a segment's type", [](SyntheticModule& m) { m.setSegment(1, PT_DYNAMIC, 0x200, 0x200); }},
      {"the stamp's place in its segment",
       [](SyntheticModule& m) { m.putStampNote(m.putNote(0x300, "other", 12, 1)); }}};
  for (const auto& [name, change] : changes) {
    SyntheticModule changed = made.module;
    change(changed);
    EXPECT_FALSE(sameLayout(layout, layoutOf(changed))) << name;
  }
}

TEST(ModuleChecksum, SaysSoWhenTheFileEndsBeforeItsSegments) {
  SyntheticModule module(0x2000, 1);
  module.setSegment(0, PT_LOAD, 0, 0x2000);
  const testing::TemporaryFile file(module.bytes);
  const auto layout = std::get<ModuleLayout>(readModuleLayout(file.fd(), module.bytes.size()));
  ASSERT_EQ(::ftruncate(file.fd(), 0x1800), 0);
  const auto checksum = moduleChecksum(file.fd(), layout);
  ASSERT_TRUE(std::holds_alternative<int>(checksum));
  EXPECT_EQ(std::get<int>(checksum), 0);
}

}  // namespace
}  // namespace corvalen::integrity
