/*
 * Checks `appendOneLine`, which appends text to a string so that it shows on one line. Line breaks
 * and tabs become `\n`, `\r` and `\t`. C0 and C1 controls, DEL, line and paragraph separators,
 * bidirectional controls and every byte that is not part of valid UTF-8 become `\xHH`, one per
 * byte. Valid UTF-8 and backslashes pass unchanged. Each row gives an input and what must follow
 * an existing "prefix:".
 */
#include "platform/errors/one_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvalen::errors {
namespace {

using namespace std::string_view_literals;

struct Case {
  const char* name;
  std::string_view text;
  std::string_view shown;
};

// Rows are printed by name rather than as their raw bytes.
void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

class OneLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(OneLineTest, KeepsTextToOneLineAndLeavesOrdinaryTextAlone) {
  // The string starts non-empty to show that text is appended after what is there, not put in its
  // place.
  std::string out = "prefix:";
  appendOneLine(out, GetParam().text);
  EXPECT_EQ(out, "prefix:" + std::string(GetParam().shown));
}

// The rows mark the edges of what is escaped. U+0085 and U+009B are escaped byte by byte while
// U+00A0 passes. 0x1F is escaped and the space after it is not. U+2027, U+202F, U+2065 and U+206A,
// the neighbours of the separators and bidirectional controls, pass unchanged. A control that cuts
// a sequence short is escaped together with the lead bytes before it, for example `\xe6\x97\n`
// becomes `\\xe6\\x97\\n`.
INSTANTIATE_TEST_SUITE_P(
    Texts, OneLineTest,
    ::testing::Values(
        Case{"Empty", ""sv, ""sv},
        Case{"Ascii", "disk full (code 28) \\ 100%"sv, "disk full (code 28) \\ 100%"sv},
        Case{"Utf8", "h\xc3\xa9llo \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"sv,
             "h\xc3\xa9llo \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"sv},
        Case{"LineBreaks", "one\ntwo\r\nthree"sv, "one\\ntwo\\r\\nthree"sv}, Case{"Tab", "a\tb"sv, "a\\tb"sv},
        Case{"Escape", "\x1b]0;title\x07"sv, "\\x1b]0;title\\x07"sv}, Case{"Nul", "a\0b"sv, "a\\x00b"sv},
        Case{"Delete", "a\x7f"sv, "a\\x7f"sv},
        Case{"C1Controls",
             "a\xc2\x85"
             "b\xc2\x9b"
             "c\xc2\xa0"sv,
             "a\\xc2\\x85b\\xc2\\x9bc\xc2\xa0"sv},
        Case{"RawC1Byte",
             "\x9b"
             "31m"sv,
             "\\x9b31m"sv},
        Case{"InvalidBytes", "\xff\xfe"sv, "\\xff\\xfe"sv},
        Case{"TruncatedSequence", "\xe6\x97"sv, "\\xe6\\x97"sv},
        Case{"Overlong", "\xc0\xaf\xe0\x80\xaf"sv, "\\xc0\\xaf\\xe0\\x80\\xaf"sv},
        Case{"Surrogate", "\xed\xa0\x80"sv, "\\xed\\xa0\\x80"sv},
        Case{"BeyondUnicode", "\xf4\x90\x80\x80"sv, "\\xf4\\x90\\x80\\x80"sv},
        // Lead bytes of sequences past U+10FFFF, each followed by what would complete one.
        Case{"LeadBytesF5ToF7", "\xf5\x80\x80\x80|\xf7\xbf\xbf\xbf"sv,
             "\\xf5\\x80\\x80\\x80|\\xf7\\xbf\\xbf\\xbf"sv},
        Case{"LeadBeforeNewline", "\xc2\n"sv, "\\xc2\\n"sv},
        // The edges of the escaped ranges: 0x1F and U+009F are controls, 0x20 is not.
        Case{"LastC0Control", "\x1f "sv, "\\x1f "sv}, Case{"LastC1Control", "\xc2\x9f"sv, "\\xc2\\x9f"sv},
        Case{"ControlAsThirdByte", "\xe6\x97\n"sv, "\\xe6\\x97\\n"sv},
        Case{"ControlAsFourthByte", "\xf0\x9f\x98\r"sv, "\\xf0\\x9f\\x98\\r"sv},
        // What can split a line or reorder it where it is shown, and its neighbours.
        Case{"LineAndParagraphSeparators",
             "a\xe2\x80\xa8"
             "b\xe2\x80\xa9"sv,
             "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"sv},
        // The controls, unbalanced, are what the row is about.
        // NOLINTNEXTLINE(misc-misleading-bidirectional)
        Case{"BidirectionalControls", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9"sv,
             "\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9"sv},
        Case{"NeighboursOfTheSeparatorsAndBidiControls", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"sv,
             "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"sv},
        // Valid UTF-8 at the edges of each length and around the surrogates.
        Case{"ValidEdges",
             "\xdf\xbf|\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd|"
             "\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf"sv,
             "\xdf\xbf|\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd|"
             "\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf"sv}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(OneLine, PassesALongTextWhole) {
  // A mebibyte of plain text comes out whole, with nothing cut off.
  const std::string text(1U << 20U, 'x');
  std::string out;
  appendOneLine(out, text);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace corvalen::errors
