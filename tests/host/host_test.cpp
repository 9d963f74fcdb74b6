// The host and the real module, end to end, as separate processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixed_texts.hpp"
#include "support/process.hpp"
#include "support/raised_values.hpp"

namespace corvalen {
namespace {

using testing::ProcessOptions;
using testing::runProcess;
using ::testing::StartsWith;
using testing::TempDir;

using testing::failureLine;
using testing::kReport;
using testing::raisedValue;

// The fixture module NAME (tests/host/fixtures/NAME.cpp).
std::string fixture(const std::string& name) {
  return std::string(CORVALEN_FIXTURE_DIR) + "/" + name + ".so";
}

TEST(Host, RunsTheAppAndReportsHowMainEnded) {
  for (const char* program : {CORVALEN_RUN_COMMAND, CORVALEN_HOST}) {
    const auto result = runProcess(program, {});
    EXPECT_EQ(result.err, kReport) << program;
    EXPECT_EQ(result.out, "") << program;
    EXPECT_EQ(result.status, 1) << program;
  }
}

TEST(Host, PrintsEachFailedRegistrationInOrderThenRunsMain) {
  const std::pair<const char*, const char*> plugins[] = {
      {"fails.error", "StdException"}, {"fails.unsupported", "Ours"}, {"fails.text", "CString"},
      {"fails.string", "StdString"},   {"fails.number", "Int"},       {"fails.oddtype", "NoStandardKind"},
      {"fails.controls", "Controls"},  {"fails.last", "InvalidUtf8"}};
  std::string lines;
  for (const auto& [identifier, raised] : plugins) {
    lines += failureLine(identifier, raisedValue(raised).text);
  }
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")});
  EXPECT_EQ(result.out, lines);
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, OutputThatCannotBeWrittenCostsOnlyThoseLines) {
  for (const auto out : {testing::Stdout::kClosed, testing::Stdout::kFull, testing::Stdout::kBrokenPipe}) {
    const auto result =
        runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")}, ProcessOptions{{}, {}, out});
    EXPECT_EQ(result.err, kReport) << static_cast<int>(out);
    EXPECT_EQ(result.status, 1) << static_cast<int>(out);
  }
}

TEST(Host, ExitsZeroWhenMainCompletes) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("completing")});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "main ran\n");
  EXPECT_EQ(result.status, 0);
}

TEST(Host, ReportsARegistrationStepThatRaisesAndDoesNotRunMain) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("raising_registration")});
  EXPECT_EQ(result.err, "Unhandled error in registerPlatformPlugins: std::runtime_error: step refused\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

TEST(Host, ReportsAMainThatRaisesOutOfItsCall) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("raising_main")});
  EXPECT_EQ(result.err, "Unhandled error in main: std::runtime_error: raised out of the call\n");
  EXPECT_EQ(result.status, 1);
}

TEST(Host, AMainThatNothingCanResumeEndsTheRunAsAFailure) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("suspended_main")});
  EXPECT_EQ(result.err, "corvalen: main is still waiting, and nothing is left that could resume it\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

TEST(Host, HelpGoesToStandardOutput) {
  const auto result = runProcess(CORVALEN_HOST, {"--help"});
  EXPECT_THAT(result.out, StartsWith("usage: corvalen [--module PATH]\n"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(Host, RefusesBadInputInOneLineWithStatusTwo) {
  const TempDir dir;
  const std::string text = dir.write("notes.so", std::string(200, '#') + " not a shared library\n");
  const std::string empty = dir.write("empty.so", "");
  struct Case {
    std::vector<std::string> arguments;
    std::string line;  // the start of the line, before any text of the loader's
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "corvalen: unknown option '--bogus'; try 'corvalen --help'"},
      {{"stray"}, "corvalen: unexpected argument 'stray'; try 'corvalen --help'"},
      {{"--module"}, "corvalen: missing path after '--module'; try 'corvalen --help'"},
      {{"--module="}, "corvalen: empty path given to '--module'; try 'corvalen --help'"},
      {{"--module", "a.so", "--module", "b.so"}, "corvalen: more than one '--module'; try 'corvalen --help'"},
      {{"--module", dir.path() + "/missing.so"},
       "corvalen: cannot load module '" + dir.path() + "/missing.so': No such file or directory"},
      {{"--module", dir.path()}, "corvalen: cannot load module '" + dir.path() + "': it is a directory"},
      {{"--module", "/dev/null"}, "corvalen: cannot load module '/dev/null': it is not a regular file"},
      {{"--module", text}, "corvalen: cannot load module '" + text + "': " + text + ": invalid ELF header"},
      {{"--module", empty}, "corvalen: cannot load module '" + empty + "': " + empty + ": file too short"},
      {{"--module", fixture("no_entry")},
       "corvalen: '" + fixture("no_entry") + "' is not a corvalen module: " + fixture("no_entry") +
           ": undefined symbol: corvalen_module"},
      {{"--module", fixture("raising_entry")},
       "corvalen: '" + fixture("raising_entry") + "' raised an error from its module entry: entry refused"},
      {{"--module", fixture("wrong_abi")},
       "corvalen: '" + fixture("wrong_abi") + "' has module ABI version 999; this host needs version 1"},
      {{"--module", fixture("null_main")}, "corvalen: '" + fixture("null_main") + "' has no main routine"},
      {{"--module", fixture("missing_symbol")},
       "corvalen: cannot load module '" + fixture("missing_symbol") + "': " + fixture("missing_symbol") +
           ": undefined symbol: corvalen_print_in_colour"},
  };
  for (const Case& row : cases) {
    const auto result = runProcess(CORVALEN_HOST, row.arguments);
    const std::string context = row.arguments.back();
    EXPECT_EQ(result.status, 2) << context;
    EXPECT_EQ(result.err, row.line + "\n") << context;
    EXPECT_EQ(result.out, "") << context;
  }
}

TEST(Host, LoadsItsOwnModuleNotOneInTheWorkingDirectoryOrSearchPath) {
  // Decoys that complete normally, where a careless host would look: beside the working
  // directory, under it in the bundle's layout, and on the library search path.
  const TempDir dir;
  const std::string work = dir.path() + "/bin";
  for (const char* place :
       {"bin/libcorvalen_app.so", "bin/lib/libcorvalen_app.so", "lib/corvalen/libcorvalen_app.so"}) {
    const std::string decoy = dir.path() + "/" + place;
    std::filesystem::create_directories(std::filesystem::path(decoy).parent_path());
    std::filesystem::copy_file(fixture("completing"), decoy);
  }
  const auto result = runProcess(CORVALEN_HOST, {}, ProcessOptions{work, {"LD_LIBRARY_PATH=" + work}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);

  // A bare name given to --module is a file in the working directory, never a search.
  const auto bare = runProcess(CORVALEN_HOST, {"--module", "libcorvalen_app.so"}, ProcessOptions{work, {}});
  EXPECT_EQ(bare.err, "") << "the decoy in the working directory is the one named";
  EXPECT_EQ(bare.status, 0);
}

std::set<std::string> exportedSymbols(const std::string& library) {
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::set<std::string> names;
  char line[4096];
  while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    names.insert(name);
  }
  return names;
}

TEST(Module, ExportsOnlyItsEntry) {
  EXPECT_EQ(exportedSymbols(CORVALEN_MODULE), std::set<std::string>{"corvalen_module"});
}

}  // namespace
}  // namespace corvalen
