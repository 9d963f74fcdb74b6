#include "register_all.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/unsupported_operation.hpp"
#include "support/captured_stdout.hpp"

namespace corvalen::registration {
namespace {

using namespace std::string_literals;

constexpr const char* kTail =
    ". The app may not function as expected until you remove this plugin from corvalen.manifest\n";

// What the registrations did, in order. Registration operations take no arguments, so the
// fixtures below reach it and the raise of the current row through these.
std::vector<std::string> registered;
std::function<void()> raiseNow;

template <std::size_t N>
void succeed() {
  registered.push_back("ok" + std::to_string(N));
}

void fail() {
  raiseNow();
}

struct OddType {};
struct NullWhat : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return nullptr; }
};

struct Raise {
  const char* name;
  std::function<void()> raise;
  std::string text;  // the text form as the line shows it
};

const std::string kLong(100000, 'L');

class RaisedValueTest : public ::testing::TestWithParam<Raise> {};

TEST_P(RaisedValueTest, CostsExactlyOneLineAndTheNextEntriesStillRegister) {
  registered.clear();
  raiseNow = GetParam().raise;
  const std::array<Entry, 4> table = {
      {{"first", &succeed<1>}, {"files.pick", &fail}, {"third", &succeed<3>}, {"fourth", &succeed<4>}}};
  std::string out;
  {
    testing::CapturedStdout captured;
    registerAll(table, "corvalen.manifest");
    out = captured.text();
  }
  EXPECT_EQ(out, "`files.pick` threw an error: " + GetParam().text + kTail);
  EXPECT_EQ(registered, (std::vector<std::string>{"ok1", "ok3", "ok4"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RaisedValueTest,
    ::testing::Values(
        Raise{"StdException", [] { throw std::logic_error("bad state"); }, "bad state"},
        Raise{"Unsupported", [] { throw errors::UnsupportedOperation("no camera"); }, "no camera"},
        Raise{"CString", [] { throw "plain text"; }, "plain text"},
        Raise{"StdString", [] { throw "owned text"s; }, "owned text"}, Raise{"Int", [] { throw 42; }, "42"},
        Raise{"NoStandardKind", [] { throw OddType{}; },
              "Instance of 'corvalen::registration::(anonymous namespace)::OddType'"},
        Raise{"NullWhat", [] { throw NullWhat{}; }, "<null>"},
        Raise{"Controls", [] { throw std::runtime_error("one\ntwo\r\x1b[2J"); }, "one\\ntwo\\r\\x1b[2J"},
        Raise{"NulInText", [] { throw "before\0after"s; }, "before\\x00after"},
        Raise{"InvalidUtf8", [] { throw std::runtime_error("caf\xc3\xa9 \xff\xc3"); },
              "caf\xc3\xa9 \\xff\\xc3"},
        Raise{"LongText", [] { throw std::runtime_error(kLong); }, kLong}),
    [](const auto& row) { return std::string(row.param.name); });

struct Position {
  const char* name;
  std::array<bool, 8> fails;
};

class PositionTest : public ::testing::TestWithParam<Position> {};

TEST_P(PositionTest, EveryFailureHasItsLineInTableOrderAndTheRestRegister) {
  registered.clear();
  raiseNow = [] { throw std::runtime_error("refused"); };
  const std::array<void (*)(), 8> successes = {&succeed<1>, &succeed<2>, &succeed<3>, &succeed<4>,
                                               &succeed<5>, &succeed<6>, &succeed<7>, &succeed<8>};
  const std::array<const char*, 8> names = {"files.pick",   "files.select", "images.pick", "paths",
                                            "audio.record", "share",        "prefs",       "url.launch"};
  std::vector<Entry> table;
  std::string lines;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 8; ++i) {
    const bool fails = GetParam().fails.at(i);
    table.push_back({names.at(i), fails ? &fail : successes.at(i)});
    if (fails) {
      lines += "`"s + names.at(i) + "` threw an error: refused" + kTail;
    } else {
      expected.push_back("ok" + std::to_string(i + 1));
    }
  }
  std::string out;
  {
    testing::CapturedStdout captured;
    registerAll(table, "corvalen.manifest");
    out = captured.text();
  }
  EXPECT_EQ(out, lines);
  EXPECT_EQ(registered, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PositionTest,
    ::testing::Values(Position{"First", {true}}, Position{"Middle", {false, false, false, true}},
                      Position{"Last", {false, false, false, false, false, false, false, true}},
                      Position{"All", {true, true, true, true, true, true, true, true}},
                      Position{"None", {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvalen::registration
