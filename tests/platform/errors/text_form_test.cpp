#include "errors/text_form.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "errors/unsupported_operation.hpp"

namespace corvalen::errors {
namespace {

struct NoStandardKind {};

struct NullWhat : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return nullptr; }
};

struct Case {
  const char* name;
  std::function<void()> raise;
  std::string text;
  std::string kind;
};

std::exception_ptr raised(const Case& row) {
  try {
    row.raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class TextFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(TextFormTest, GivesTheTextAndKindOfWhatWasRaised) {
  const std::exception_ptr error = raised(GetParam());
  ASSERT_TRUE(error);
  EXPECT_EQ(textForm(error), GetParam().text);
  EXPECT_EQ(describe(error).kind, GetParam().kind);
  EXPECT_EQ(describe(error).text, GetParam().text);
}

const char* const kNullText = nullptr;

INSTANTIATE_TEST_SUITE_P(
    RaisedValues, TextFormTest,
    ::testing::Values(
        Case{"StdException", [] { throw std::runtime_error("disk gone"); }, "disk gone",
             "std::runtime_error"},
        Case{"Ours", [] { throw UnsupportedOperation("not here"); }, "not here", "UnsupportedOperation"},
        Case{"NullWhat", [] { throw NullWhat(); }, "<null>",
             "corvalen::errors::(anonymous namespace)::NullWhat"},
        Case{"CString", [] { throw "plain text"; }, "plain text", "char const*"},
        Case{"NullCString", [] { throw kNullText; }, "<null>", "char const*"},
        Case{"StdString", [] { throw std::string("owned text"); }, "owned text", "std::string"},
        Case{"Int", [] { throw -42; }, "-42", "int"},
        Case{"UnsignedLong", [] { throw 18446744073709551615UL; }, "18446744073709551615", "unsigned long"},
        Case{"Double", [] { throw 2.5; }, "2.5", "double"},
        Case{"NoStandardKind", [] { throw NoStandardKind{}; },
             "Instance of 'corvalen::errors::(anonymous namespace)::NoStandardKind'",
             "corvalen::errors::(anonymous namespace)::NoStandardKind"},
        Case{"ControlsInWhat", [] { throw std::runtime_error("a\nb\x1b[2J"); }, "a\\nb\\x1b[2J",
             "std::runtime_error"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TextForm, OfNoErrorIsSaidPlainly) {
  EXPECT_EQ(textForm(std::exception_ptr{}), "<no error>");
  EXPECT_EQ(describe(std::exception_ptr{}).kind, "<no error>");
}

}  // namespace
}  // namespace corvalen::errors
