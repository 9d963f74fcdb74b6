#include "command_line.hpp"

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
  EXPECT_TRUE(parsed({"-h"}).help);
  EXPECT_FALSE(parsed({}).modulePath.has_value());
}

TEST(CommandLine, QuotesAnOffendingArgumentOnOneLine) {
  const std::vector<const char*> arguments = {"--ev\nil"};
  const Outcome<CommandLine> outcome = parseCommandLine(arguments);
  ASSERT_NE(refusalOf(outcome), nullptr);
  EXPECT_EQ(refusalOf(outcome)->line, "unknown option '--ev\\nil'; try 'corvalen --help'");
}

}  // namespace
}  // namespace corvalen::host
