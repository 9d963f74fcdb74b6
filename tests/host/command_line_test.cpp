/*
 * Tests parseCommandLine on argument lists: the module path in both spellings, the --notify flag,
 * which of help, version and a run wins, how `--` ends the options, and how a refusal quotes the
 * argument it refuses. It also checks that each line of kUsage fits in 80 columns.
 */
#include "host/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::host {
namespace {

// Assumes the outcome holds a CommandLine, so use it only for lists expected to parse; lists
// expected to fail go through refusalOf instead.
CommandLine parsed(std::vector<const char*> arguments) {
  return std::get<CommandLine>(parseCommandLine(arguments));
}

TEST(CommandLine, TakesTheModuleInEitherSpellingAndHelp) {
  EXPECT_EQ(parsed({"--module", "x.so"}).modulePath, "x.so");
  EXPECT_EQ(parsed({"--module=x.so"}).modulePath, "x.so");
  EXPECT_EQ(parsed({"--module", "--help"}).modulePath, "--help") << "a path may look like an option";
  EXPECT_FALSE(parsed({}).modulePath.has_value());
  EXPECT_TRUE(parsed({"--notify"}).notify);
  EXPECT_FALSE(parsed({}).notify);
  EXPECT_EQ(parsed({}).request, Request::kRun);
}

// The earlier of --help and --version decides the request wherever --module stands, yet an unknown
// argument still turns the whole list into a refusal.
TEST(CommandLine, HelpAndVersionWinOverARunAndTheFirstOfThemWins) {
  struct Case {
    std::vector<const char*> arguments;
    Request request;
  };
  const std::vector<Case> cases = {
      {{"-h"}, Request::kHelp},
      {{"--version"}, Request::kVersion},
      {{"--module", "x.so", "--version"}, Request::kVersion},
      {{"--version", "--module=x.so"}, Request::kVersion},
      {{"--version", "--help"}, Request::kVersion},
      {{"--help", "--version"}, Request::kHelp},
  };
  for (const Case& row : cases) {
    // Only the first argument is printed, which is enough to tell the rows apart.
    EXPECT_EQ(parsed(row.arguments).request, row.request) << row.arguments.front();
  }
  const std::vector<const char*> bad = {"--version", "--bogus"};
  EXPECT_NE(refusalOf(parseCommandLine(bad)), nullptr) << "an argument not understood still refuses";
}

TEST(CommandLine, QuotesAnOffendingArgumentOnOneLine) {
  const std::vector<const char*> arguments = {"--ev\nil"};
  const Outcome<CommandLine> outcome = parseCommandLine(arguments);
  ASSERT_NE(refusalOf(outcome), nullptr);
  // The newline inside the argument comes back as the two characters backslash and n, so the
  // refusal stays one line.
  EXPECT_EQ(refusalOf(outcome)->line, "unknown option '--ev\\nil'; try 'corvalen --help'");
}

// `--` given as the value of --module is a path, but any argument after a bare `--` is refused,
// even `--help` or a second `--`.
TEST(CommandLine, DoubleDashEndsTheOptionsAndWhatFollowsIsRefused) {
  EXPECT_EQ(parsed({"--"}).request, Request::kRun);
  EXPECT_TRUE(parsed({"--notify", "--"}).notify);
  EXPECT_EQ(parsed({"--help", "--"}).request, Request::kHelp);
  EXPECT_EQ(parsed({"--module", "--"}).modulePath, "--") << "a path may be `--` itself";
  struct Case {
    std::vector<const char*> arguments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--", "--help"}, "unexpected argument '--help'; try 'corvalen --help'"},
      {{"--help", "--", "x.so"}, "unexpected argument 'x.so'; try 'corvalen --help'"},
      {{"--", "--"}, "unexpected argument '--'; try 'corvalen --help'"},
  };
  for (const Case& row : cases) {
    const Outcome<CommandLine> outcome = parseCommandLine(row.arguments);
    ASSERT_NE(refusalOf(outcome), nullptr) << row.arguments.back();
    EXPECT_EQ(refusalOf(outcome)->line, row.line);
  }
}

// A terminal is 80 columns wide at the least, and the help is read on one.
TEST(CommandLine, EveryLineOfTheHelpFitsEightyColumns) {
  std::string_view help = kUsage;
  std::size_t number = 0;
  while (!help.empty()) {
    ++number;
    // On the last line without a newline, find gives npos and substr takes the rest; the min in
    // remove_prefix then empties the view.
    const std::string_view line = help.substr(0, help.find('\n'));
    help.remove_prefix(std::min(help.size(), line.size() + 1));
    std::size_t columns = 0;
    for (const char c : line) {
      // Bytes 0x80 to 0xBF continue a UTF-8 character, so "é" (0xC3 0xA9) counts as one column.
      columns += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;  // a character, not a byte
    }
    EXPECT_LE(columns, 80U) << "line " << number << ": " << line;
  }
  // Fails if the help is empty or has no line breaks at all.
  EXPECT_GT(number, 1U);
}

}  // namespace
}  // namespace corvalen::host
