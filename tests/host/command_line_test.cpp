#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvalen::host {
namespace {

ParsedCommandLine parse(std::vector<const char*> arguments) {
  return parseCommandLine(arguments);
}

TEST(CommandLine, TakesTheModuleInEitherSpellingAndHelp) {
  EXPECT_EQ(parse({"--module", "x.so"}).commandLine->modulePath, "x.so");
  EXPECT_EQ(parse({"--module=x.so"}).commandLine->modulePath, "x.so");
  EXPECT_EQ(parse({"--module", "--help"}).commandLine->modulePath, "--help")
      << "a path may look like an option";
  EXPECT_TRUE(parse({"-h"}).commandLine->help);
  EXPECT_FALSE(parse({}).commandLine->modulePath.has_value());
}

TEST(CommandLine, QuotesAnOffendingArgumentOnOneLine) {
  const ParsedCommandLine parsed = parse({"--ev\nil"});
  EXPECT_FALSE(parsed.commandLine.has_value());
  EXPECT_EQ(parsed.problem, "unknown option '--ev\\nil'; try 'corvalen --help'");
}

}  // namespace
}  // namespace corvalen::host
