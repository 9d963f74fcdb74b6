/*
 * Drives registerAll over small tables whose entries either append a marker to registered or call
 * the current raise, and captures what it prints to stdout. One parameterised test sends each
 * value from kRaisedValues through a failing second entry. The other places a fixed runtime_error
 * at chosen positions among eight entries. Both expect exactly one failureLine per failing entry,
 * in table order, and every other entry still registering in order.
 */
#include "client/register_all.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/captured_stdout.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/raised_values.hpp"

namespace corvalen::registration {
namespace {

using testing::failureLine;
using testing::RaisedValue;

// What the registrations did, in order. Registration operations take no arguments, so the
// fixtures below reach it and the raise of the current row through these.
std::vector<std::string> registered;
// Each test sets this before registerAll runs; fail() calls it, so it must be non-null whenever a
// table holds &fail.
void (*raiseNow)() = nullptr;

// One distinct function per N, so a table can hold several succeeding entries with different
// markers: succeed<3> appends "ok3".
template <std::size_t N>
void succeed() {
  registered.push_back("ok" + std::to_string(N));
}

void fail() {
  raiseNow();
}

// Only the registerAll call is captured; the text returned is what the failure lines must equal.
std::string runCaptured(std::span<const Entry> table) {
  testing::CapturedStdout captured;
  registerAll(table, "corvalen.manifest");
  return captured.text();
}

class RaisedValueTest : public ::testing::TestWithParam<RaisedValue> {};

TEST_P(RaisedValueTest, CostsExactlyOneLineAndTheNextEntriesStillRegister) {
  registered.clear();
  raiseNow = GetParam().raise;
  // Only the second entry fails, so out holds one line naming files.pick, and registered holds
  // ok1, ok3, ok4 in that order.
  const std::array<Entry, 4> table = {{{"first", &succeed<1>, nullptr},
                                       {"files.pick", &fail, nullptr},
                                       {"third", &succeed<3>, nullptr},
                                       {"fourth", &succeed<4>, nullptr}}};
  const std::string out = runCaptured(table);
  EXPECT_EQ(out, failureLine("files.pick", GetParam().text));
  EXPECT_EQ(registered, (std::vector<std::string>{"ok1", "ok3", "ok4"}));
}

INSTANTIATE_TEST_SUITE_P(Values, RaisedValueTest, ::testing::ValuesIn(testing::kRaisedValues),
                         [](const auto& row) { return std::string(row.param.name); });

struct Position {
  const char* name;
  // Unlisted trailing elements of the aggregate are false: {true} fails only the first entry, and
  // {} fails none.
  std::array<bool, 8> fails;
};

// Lets gtest print a row by its name in failure messages.
void PrintTo(const Position& row, std::ostream* out) {
  *out << row.name;
}

class PositionTest : public ::testing::TestWithParam<Position> {};

TEST_P(PositionTest, EveryFailureHasItsLineInTableOrderAndTheRestRegister) {
  registered.clear();
  // A captureless lambda converts to the plain function pointer that raiseNow holds.
  raiseNow = [] { throw std::runtime_error("refused"); };
  const std::array<void (*)(), 8> successes = {&succeed<1>, &succeed<2>, &succeed<3>, &succeed<4>,
                                               &succeed<5>, &succeed<6>, &succeed<7>, &succeed<8>};
  const std::array<const char*, 8> names = {"files.pick",   "files.select", "images.pick", "paths",
                                            "audio.record", "share",        "prefs",       "url.launch"};
  std::vector<Entry> table;
  std::string lines;
  std::vector<std::string> expected;
  // Builds the table and both expectations in one pass: for "Middle", i = 3 fails and adds a
  // "paths" failure line, while ok1 to ok3 and ok5 to ok8 are expected.
  for (std::size_t i = 0; i < 8; ++i) {
    const bool fails = GetParam().fails.at(i);
    table.push_back({names.at(i), fails ? &fail : successes.at(i), nullptr});
    if (fails) {
      lines += failureLine(names.at(i), "refused");
    } else {
      expected.push_back("ok" + std::to_string(i + 1));
    }
  }
  const std::string out = runCaptured(table);
  EXPECT_EQ(out, lines);
  EXPECT_EQ(registered, expected);
}

// The rows put a failure at the front, in the middle, at the end, at every entry and at none.
INSTANTIATE_TEST_SUITE_P(
    Tables, PositionTest,
    ::testing::Values(Position{"First", {true}}, Position{"Middle", {false, false, false, true}},
                      Position{"Last", {false, false, false, false, false, false, false, true}},
                      Position{"All", {true, true, true, true, true, true, true, true}},
                      Position{"None", {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvalen::registration
