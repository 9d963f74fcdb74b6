// The layout reader on files made up to sit at its edges: headers cut short, notes of every size
// and alignment before the stamp's, several note segments, and notes or segments that run past
// where they may. Each file gives its layout or its defect, and no read outside the file (which
// would show as kUnreadable).
#include "platform/integrity/module_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "tests/platform/integrity/synthetic_module.hpp"

namespace corvalen::integrity {
namespace {

using namespace std::string_view_literals;
using testing::Bytes;
using testing::SyntheticModule;

// A file, and what the reader must make of it: a defect (with its value), or a layout whose
// stamp's checksum word lies at `checksumAt` (none: the file has no stamp).
struct Made {
  Bytes bytes;
  std::optional<LayoutDefect> defect;
  std::uint64_t value = 0;
  std::optional<std::uint64_t> checksumAt;
};

struct LayoutCase {
  const char* name;
  std::function<Made()> make;
};

void PrintTo(const LayoutCase& row, std::ostream* out) {
  *out << row.name;
}

constexpr std::string_view kOwner(abi::kStampOwner, sizeof abi::kStampOwner);
constexpr std::size_t kFileSize = 0x400;
constexpr std::uint64_t kNotes = 0x200;  // past the program header table of any file here

Made headerCutAt(std::size_t size, std::uint16_t machine, LayoutDefect defect, std::uint64_t value = 0) {
  SyntheticModule module(kFileSize, 1);
  module.put<std::uint16_t>(offsetof(Elf64_Ehdr, e_machine), machine);
  module.bytes.resize(size);
  return {module.bytes, defect, value, {}};
}

// A file of one loadable segment, all of it, and `notes` note segments.
SyntheticModule withNoteSegments(std::uint16_t notes) {
  SyntheticModule module(kFileSize, static_cast<std::uint16_t>(1 + notes));
  module.setSegment(0, PT_LOAD, 0, kFileSize);
  return module;
}

// Where a note of a 1-byte name and a 3-byte description ends before its padding.
std::uint64_t noteEndWithoutPadding(std::uint64_t alignment) {
  return testing::noteDescriptionAt(1, alignment) + 3;
}

// A note segment at `at` of that one note, ending where the note does, before its padding; a stamp
// note follows where the padding would end, if the file has room for it.
Made unalignedNoteSegmentEnd(std::uint64_t at, std::uint64_t alignment) {
  SyntheticModule module = withNoteSegments(1);
  const std::uint64_t next = module.putNote(at, "x"sv, 3, 1, alignment);
  if (next + sizeof(abi::StampNote) <= kFileSize) {
    module.putStampNote(next, alignment);
  }
  module.setSegment(1, PT_NOTE, at, noteEndWithoutPadding(alignment), alignment);
  return {module.bytes, {}, 0, {}};
}

class ModuleLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ModuleLayoutTest, GivesTheLayoutOrTheDefectWithoutReadingOutsideTheFile) {
  const Made made = GetParam().make();
  const testing::TemporaryFile file(made.bytes);
  const auto read = readModuleLayout(file.fd(), made.bytes.size());
  if (made.defect) {
    const auto* problem = std::get_if<LayoutProblem>(&read);
    ASSERT_NE(problem, nullptr) << "the file was taken for a module";
    EXPECT_EQ(problem->defect, *made.defect);
    EXPECT_EQ(problem->value, made.value);
    EXPECT_EQ(problem->fileSize, made.bytes.size());
    return;
  }
  const auto* problem = std::get_if<LayoutProblem>(&read);
  ASSERT_EQ(problem, nullptr) << "defect " << static_cast<int>(problem->defect) << ", errno "
                              << problem->error;
  const auto& layout = std::get<ModuleLayout>(read);
  EXPECT_EQ(layout.segments.size(), layout.header.e_phnum);
  ASSERT_EQ(layout.stamp.has_value(), made.checksumAt.has_value());
  if (made.checksumAt) {
    EXPECT_EQ(layout.stamp->checksumOffset, *made.checksumAt);
    EXPECT_EQ(layout.stamp->algorithm, abi::StampAlgorithm::kCrc32c);
    EXPECT_EQ(layout.stamp->checksum, testing::kSyntheticChecksum);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModuleLayoutTest,
    ::testing::Values(
        // The machine is bytes 18 and 19: a file that ends before them is cut short, whatever
        // zeros a reader would see past its end.
        LayoutCase{"EighteenBytes", [] { return headerCutAt(18, EM_X86_64, LayoutDefect::kCutInHeader); }},
        LayoutCase{"TwentyBytesOfAnotherMachine",
                   [] { return headerCutAt(20, EM_AARCH64, LayoutDefect::kForeignMachine, EM_AARCH64); }},
        LayoutCase{"SixtyThreeBytes", [] { return headerCutAt(63, EM_X86_64, LayoutDefect::kCutInHeader); }},
        // Names and descriptions whose sizes are no multiple of 4, empty notes, and notes that are
        // the stamp's owner or type but not both, before the stamp's.
        LayoutCase{"OddNotesBeforeTheStamp",
                   [] {
                     SyntheticModule module = withNoteSegments(1);
                     std::uint64_t at = kNotes;
                     at = module.putNote(at, "odd\0\0"sv, 3, 1);
                     at = module.putNote(at, ""sv, 0, 2);
                     at = module.putNote(at, "x"sv, 7, 3);
                     at = module.putNote(at, kOwner, 8, 0x1234);
                     at = module.putNote(at, "corvalex\0"sv, 8, abi::kStampNoteType);
                     at = module.putNote(at, "corvalen"sv, 8, abi::kStampNoteType);
                     const std::uint64_t word = module.putStampNote(at);
                     module.setSegment(1, PT_NOTE, kNotes, word + 4 - kNotes);
                     return Made{module.bytes, {}, 0, word};
                   }},
        // In a segment aligned to 8, a description starts at 8 from its note's start, 16 after a
        // name of 4 bytes ("GNU"), not at 12 plus the name padded to 8.
        LayoutCase{"NotesAlignedToEight",
                   [] {
                     SyntheticModule module = withNoteSegments(1);
                     std::uint64_t at = kNotes;
                     at = module.putNote(at, "GNU\0"sv, 16, NT_GNU_PROPERTY_TYPE_0, 8);
                     at = module.putNote(at, "odd\0\0"sv, 3, 1, 8);
                     const std::uint64_t word = module.putStampNote(at, 8);
                     module.setSegment(1, PT_NOTE, kNotes, word + 4 - kNotes, 8);
                     return Made{module.bytes, {}, 0, word};
                   }},
        // The first stamp in the table's order, which is not the file's.
        LayoutCase{"StampInALaterNoteSegment",
                   [] {
                     SyntheticModule module = withNoteSegments(3);
                     const std::uint64_t buildIdEnd = module.putNote(kNotes, "GNU\0"sv, 20, NT_GNU_BUILD_ID);
                     module.setSegment(1, PT_NOTE, kNotes, buildIdEnd - kNotes);
                     const std::uint64_t word = module.putStampNote(0x300);
                     module.setSegment(2, PT_NOTE, 0x300, 32);
                     module.setSegment(3, PT_NOTE, 0x280, module.putStampNote(0x280) + 4 - 0x280);
                     return Made{module.bytes, {}, 0, word};
                   }},
        // Note segments past the end, wrapping round 2^64 and running past the end (with a whole
        // stamp note inside the file) hold no notes; the one inside the file does.
        LayoutCase{"NoteSegmentsOutsideTheFile",
                   [] {
                     SyntheticModule module = withNoteSegments(4);
                     module.setSegment(1, PT_NOTE, kFileSize + 16, 32);
                     module.setSegment(2, PT_NOTE, UINT64_MAX - 15, 32);
                     module.putStampNote(kFileSize - 64);
                     module.setSegment(3, PT_NOTE, kFileSize - 64, 65);
                     const std::uint64_t word = module.putStampNote(kNotes);
                     module.setSegment(4, PT_NOTE, kNotes, 32);
                     return Made{module.bytes, {}, 0, word};
                   }},
        // A name so long that its size wraps round in 32 bits, with a stamp note where such a
        // wrapped walk would look next.
        LayoutCase{"NoteNameRunsPastTheSegment",
                   [] {
                     SyntheticModule module = withNoteSegments(1);
                     const std::uint32_t header[3] = {0xFFFFFFFF, 0, 1};
                     module.put(kNotes, header);
                     module.putStampNote(kNotes + 12);
                     module.setSegment(1, PT_NOTE, kNotes, 0x100);
                     return Made{module.bytes, {}, 0, {}};
                   }},
        // A description that ends past the segment, with a stamp note inside the file where a walk
        // that stepped over it would land.
        LayoutCase{"NoteDescriptionRunsPastTheSegment",
                   [] {
                     SyntheticModule module = withNoteSegments(1);
                     const std::uint64_t next = module.putNote(kNotes, "x"sv, 0x40, 1);
                     module.putStampNote(next);
                     module.setSegment(1, PT_NOTE, kNotes, 0x40);
                     return Made{module.bytes, {}, 0, {}};
                   }},
        // Note segments that overlap, so that together they span more than the file: the walk
        // stops at the file's size, or a table of 65,535 of them would keep it walking for hours.
        LayoutCase{"NoteSegmentsSpanningMoreThanTheFile",
                   [] {
                     SyntheticModule module = withNoteSegments(3);
                     for (std::uint64_t at = kNotes; at + 12 <= kFileSize; at += 12) {
                       module.put(at, std::array<std::uint32_t, 3>{0, 0, 1});
                     }
                     module.setSegment(1, PT_NOTE, kNotes, kFileSize - kNotes);
                     module.setSegment(2, PT_NOTE, kNotes, kFileSize - kNotes);
                     module.putStampNote(0x180);
                     module.setSegment(3, PT_NOTE, 0x180, 32);
                     return Made{module.bytes, {}, 0, {}};
                   }},
        // Segments whose size is no multiple of their alignment: the last note's padding would
        // take the walk past the segment's end, to a stamp note that is no note of the segment, or
        // past the file's end, where a read finds nothing.
        LayoutCase{"UnalignedNoteSegmentEndBeforeAStamp", [] { return unalignedNoteSegmentEnd(kNotes, 4); }},
        LayoutCase{"UnalignedNoteSegmentEndBeforeAStampAlignedToEight",
                   [] { return unalignedNoteSegmentEnd(kNotes, 8); }},
        LayoutCase{"UnalignedNoteSegmentEndAtTheFileEnd",
                   [] { return unalignedNoteSegmentEnd(kFileSize - noteEndWithoutPadding(8), 8); }},
        LayoutCase{"StampNoteCutByTheSegmentEnd",
                   [] {
                     SyntheticModule module = withNoteSegments(1);
                     const std::uint64_t word = module.putStampNote(kNotes);
                     module.setSegment(1, PT_NOTE, kNotes, word + 3 - kNotes);
                     return Made{module.bytes, {}, 0, {}};
                   }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvalen::integrity
