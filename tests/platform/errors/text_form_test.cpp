/*
 * Checks `textForm` and `describe` on every row of `kRaisedValues`: the value is raised, taken
 * with `currentError`, and must give the row's text and kind. The file also covers a thrown
 * `std::string_view`, which is read only to its own length, and an empty `exception_ptr`.
 */
#include "platform/errors/text_form.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

#include "platform/errors/current_error.hpp"
#include "tests/support/raised_values.hpp"

namespace corvalen::errors {
namespace {

using testing::RaisedValue;

// If `raise()` returns without throwing, the nullptr returned here makes the test's `ASSERT_TRUE`
// fail.
std::exception_ptr raised(const RaisedValue& row) {
  try {
    row.raise();
  } catch (...) {
    return currentError();
  }
  return nullptr;
}

class TextFormTest : public ::testing::TestWithParam<RaisedValue> {};

TEST_P(TextFormTest, GivesTheTextAndKindOfWhatWasRaised) {
  const std::exception_ptr error = raised(GetParam());
  ASSERT_TRUE(error);
  EXPECT_EQ(textForm(error), GetParam().text);
  const Description description = describe(error);
  EXPECT_EQ(description.kind, GetParam().kind);
  EXPECT_EQ(description.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(RaisedValues, TextFormTest, ::testing::ValuesIn(testing::kRaisedValues),
                         [](const auto& row) { return std::string(row.param.name); });

// A view is its own length of text, with no terminator: here it holds a NUL and a line break, and
// ends before what follows it in memory.
TEST(TextForm, OfARaisedStringViewIsTheTextItViews) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kMemory = "one\ntwo\0three|not in the view"sv;
  std::exception_ptr error;
  try {
    // The first 13 characters are "one\ntwo\0three" (3+1+3+1+5), so the `|` and what follows it
    // lie outside the view.
    throw kMemory.substr(0, 13);
  } catch (...) {
    error = currentError();
  }
  // The line break and the NUL are escaped, as in the one-line form.
  EXPECT_EQ(textForm(error), "one\\ntwo\\x00three");
  EXPECT_EQ(describe(error).text, "one\\ntwo\\x00three");
}

TEST(TextForm, OfNoErrorIsSaidPlainly) {
  // An empty `exception_ptr` gives "<no error>", both as its text and as its kind.
  EXPECT_EQ(textForm(std::exception_ptr{}), "<no error>");
  EXPECT_EQ(describe(std::exception_ptr{}).kind, "<no error>");
}

}  // namespace
}  // namespace corvalen::errors
