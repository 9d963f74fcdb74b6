#include "host/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvalen::host {
namespace {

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
    EXPECT_EQ(parsed(row.arguments).request, row.request) << row.arguments.front();
  }
  const std::vector<const char*> bad = {"--version", "--bogus"};
  EXPECT_NE(refusalOf(parseCommandLine(bad)), nullptr) << "an argument not understood still refuses";
}

TEST(CommandLine, QuotesAnOffendingArgumentOnOneLine) {
  const std::vector<const char*> arguments = {"--ev\nil"};
  const Outcome<CommandLine> outcome = parseCommandLine(arguments);
  ASSERT_NE(refusalOf(outcome), nullptr);
  EXPECT_EQ(refusalOf(outcome)->line, "unknown option '--ev\\nil'; try 'corvalen --help'");
}

}  // namespace
}  // namespace corvalen::host
