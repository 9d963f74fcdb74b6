#include "platform/errors/text_form.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "platform/errors/current_error.hpp"
#include "tests/support/raised_values.hpp"

namespace corvalen::errors {
namespace {

using testing::RaisedValue;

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

TEST(TextForm, OfNoErrorIsSaidPlainly) {
  EXPECT_EQ(textForm(std::exception_ptr{}), "<no error>");
  EXPECT_EQ(describe(std::exception_ptr{}).kind, "<no error>");
}

}  // namespace
}  // namespace corvalen::errors
