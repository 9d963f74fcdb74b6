// The host and the real module, end to end, as separate processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/texts/refusals.hpp"
#include "platform/errors/bounded_text.hpp"
#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raised_values.hpp"

namespace corvalen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Host, RunsTheAppAndReportsHowMainEnded) {
  for (const char* program : {CORVALEN_RUN_COMMAND, CORVALEN_HOST}) {
    const auto result = runProcess(program, {});
    EXPECT_EQ(result.err, kReport) << program;
    EXPECT_EQ(result.out, "") << program;
    EXPECT_EQ(result.status, 1) << program;
  }
}

// What the failing_plugins fixture prints: a line for each of its plug-ins, in manifest order.
std::string failingPluginLines() {
  const std::pair<const char*, const char*> plugins[] = {
      {"fails.error", "StdException"}, {"fails.unsupported", "Ours"}, {"fails.text", "CString"},
      {"fails.string", "StdString"},   {"fails.number", "Int"},       {"fails.oddtype", "NoStandardKind"},
      {"fails.controls", "Controls"},  {"fails.foreign", "Foreign"},  {"fails.long", "LongText"},
      {"fails.last", "InvalidUtf8"}};
  std::string lines;
  for (const auto& [identifier, raised] : plugins) {
    lines += failureLine(identifier, raisedValue(raised).text);
  }
  return lines;
}

TEST(Host, PrintsEachFailedRegistrationInOrderThenRunsMain) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")});
  EXPECT_EQ(result.out, failingPluginLines());
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, OutputThatCannotBeWrittenCostsOnlyThoseLines) {
  for (const auto out : {Stdout::kClosed, Stdout::kFull, Stdout::kBrokenPipe}) {
    const auto result =
        runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")}, ProcessOptions{{}, {}, out});
    EXPECT_EQ(result.err, kReport) << static_cast<int>(out);
    EXPECT_EQ(result.status, 1) << static_cast<int>(out);
  }
}

TEST(Host, AWriteToASlowNonBlockingOutputWaitsAndKeepsEveryLineWhole) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")},
                                 ProcessOptions{{}, {}, Stdout::kSlowNonBlockingPipe});
  EXPECT_EQ(result.out, failingPluginLines());
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, HelpAndVersionGoToStandardOutput) {
  const auto help = runProcess(CORVALEN_HOST, {"--help"});
  EXPECT_THAT(help.out, StartsWith("usage: corvalen [--module PATH] [--notify] [--no-confine] [-h|--help]\n"
                                   "                [--version]\n"));
  EXPECT_THAT(help.out, HasSubstr("\n  -h, --help "));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  const auto version = runProcess(CORVALEN_HOST, {"--module", fixture("raising_main"), "--version"});
  EXPECT_THAT(version.out, StartsWith("corvalen " CORVALEN_VERSION "\nconfinement: "));
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
}

TEST(Host, HelpAndVersionThatCannotBeWrittenFail) {
  struct Case {
    const char* request;
    Stdout out;
    const char* why;
  };
  for (const Case& row : {Case{"--help", Stdout::kFull, "No space left on device"},
                          Case{"--version", Stdout::kBrokenPipe, "Broken pipe"},
                          Case{"--version", Stdout::kClosed, "Bad file descriptor"}}) {
    const auto result = runProcess(CORVALEN_HOST, {row.request}, ProcessOptions{{}, {}, row.out});
    EXPECT_EQ(result.err, std::string(kRefusalPrefix) + "write error: " + row.why + "\n") << row.request;
    EXPECT_EQ(result.status, 2) << row.request;
  }
}

// How a run of a fixture module ends.
struct RunRow {
  const char* name;
  const char* fixture;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const RunRow& row, std::ostream* out) {
  *out << row.name;
}

class HostRun : public ::testing::TestWithParam<RunRow> {};

TEST_P(HostRun, EndsAsItsModuleEndsIt) {
  const RunRow& row = GetParam();
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture(row.fixture)});
  EXPECT_EQ(result.out, row.out);
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostRun,
    ::testing::Values(
        RunRow{"MainCompletes", "completing", "main ran\n", "", 0},
        // A step that raises out of its call is reported, and main does not run.
        RunRow{"RegistrationRaisesOutOfItsCall", "raising_registration", "",
               "Unhandled error in registerPlatformPlugins: std::runtime_error: step refused\n", 1},
        RunRow{"MainRaisesOutOfItsCall", "raising_main", "",
               "Unhandled error in main: std::runtime_error: raised out of the call\n", 1},
        RunRow{
            "MainNeverResumed", "suspended_main", "",
            std::string(kRefusalPrefix) + "main is still waiting, and nothing is left that could resume it\n",
            1},
        RunRow{"MainRaisesAForeignException", "foreign_main", "",
               "Unhandled error in main: ForeignException: " + raisedValue("Foreign").text + "\n", 1},
        // What reaches std::terminate ends the run in one line.
        RunRow{"ConstructorRaises", "raising_constructor", "",
               cannotLoad(fixture("raising_constructor"),
                          "it raised an error while it was loaded: std::runtime_error: constructor refused"),
               2},
        RunRow{"NoexceptEntryRaises", "noexcept_entry_raising", "",
               cannotLoad(fixture("noexcept_entry_raising"),
                          "it raised an error while it was loaded: std::logic_error: no descriptor today"),
               2},
        RunRow{"ConstructorRunsOutOfMemory", "out_of_memory_constructor", "",
               cannotLoad(fixture("out_of_memory_constructor"),
                          "it raised an error while it was loaded: std::bad_alloc: std::bad_alloc"),
               2},
        // An error whose text raises as it is read is named by its kind, in the report and in the
        // terminate handler, which that raise enters a second time.
        RunRow{"ReportOfAnErrorWhoseTextRaises", "unreadable_report", "",
               std::string(kRefusalPrefix) +
                   "stopped by an error that could not be handled: " + std::string(kUnreadableError) + "\n",
               1},
        RunRow{"TerminationByAnErrorWhoseTextRaises", "unreadable_termination", "",
               cannotLoad(fixture("unreadable_termination"),
                          "it raised an error while it was loaded: " + std::string(kUnreadableError)),
               2},
        RunRow{
            "RaiseDuringUnwinding", "raise_during_unwinding", "",
            std::string(kRefusalPrefix) +
                "stopped by an error that could not be handled: std::runtime_error: raised while unwinding\n",
            1},
        // std::terminate called with no error raised: the handler has nothing to describe, and
        // says so in the same one line.
        RunRow{"MainTerminatesWithoutAnError", "terminating_main", "",
               std::string(kRefusalPrefix) + "stopped by an error that could not be handled: " +
                   std::string(kTerminateWithoutError) + "\n",
               1},
        RunRow{"ConstructorTerminatesWithoutAnError", "terminating_constructor", "",
               cannotLoad(fixture("terminating_constructor"),
                          "it raised an error while it was loaded: " + std::string(kTerminateWithoutError)),
               2}),
    [](const auto& row) { return std::string(row.param.name); });

// A refusal: the arguments, where "{dir}" stands for a scratch directory holding notes.so (text)
// and empty.so, and the line, as standard error shows it.
struct RefusalRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string line;
};

void PrintTo(const RefusalRow& row, std::ostream* out) {
  *out << row.name;
}

std::string withDirectory(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
  }
  return text;
}

class HostRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(HostRefusal, SaysWhyInOneLineWithStatusTwo) {
  const TempDir dir;
  static_cast<void>(dir.write("notes.so", std::string(200, '#') + " not a shared library\n"));
  static_cast<void>(dir.write("empty.so", ""));
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) {
    arguments.push_back(withDirectory(argument, dir.path()));
  }
  const auto result = runProcess(CORVALEN_HOST, arguments);
  EXPECT_EQ(result.err, withDirectory(GetParam().line, dir.path()));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

std::string argumentRefusal(std::string_view what) {
  return std::string(kRefusalPrefix) + std::string(what) + "; try 'corvalen --help'\n";
}

std::string moduleRefusal(const std::string& module, std::string_view what) {
  return std::string(kRefusalPrefix) + "'" + fixture(module) + "'" + std::string(what) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HostRefusal,
    ::testing::Values(
        RefusalRow{"UnknownOption", {"--bogus"}, argumentRefusal("unknown option '--bogus'")},
        RefusalRow{"StrayArgument", {"stray"}, argumentRefusal("unexpected argument 'stray'")},
        RefusalRow{"MissingPath", {"--module"}, argumentRefusal("missing path after '--module'")},
        RefusalRow{"EmptyPathJoined", {"--module="}, argumentRefusal("empty path given to '--module'")},
        RefusalRow{"EmptyPathApart", {"--module", ""}, argumentRefusal("empty path given to '--module'")},
        RefusalRow{"TwoModules",
                   {"--module", "a.so", "--module", "b.so"},
                   argumentRefusal("more than one '--module'")},
        RefusalRow{"MissingFile",
                   {"--module", "{dir}/missing.so"},
                   cannotLoad("{dir}/missing.so", "No such file or directory")},
        RefusalRow{"QuotesBackslashesAndQuotes",
                   {"--module", "{dir}/a\\nb'c.so"},
                   cannotLoad("{dir}/a\\\\nb\\'c.so", "No such file or directory")},
        RefusalRow{"Directory", {"--module", "{dir}"}, cannotLoad("{dir}", "it is a directory")},
        RefusalRow{"Device", {"--module", "/dev/null"}, cannotLoad("/dev/null", "it is not a regular file")},
        RefusalRow{"TextFile", {"--module", "{dir}/notes.so"}, cannotLoad("{dir}/notes.so", kNotElf)},
        RefusalRow{"EmptyFile", {"--module", "{dir}/empty.so"}, cannotLoad("{dir}/empty.so", kEmptyFile)},
        RefusalRow{
            "Unstamped", {"--module", fixture("unstamped")}, cannotLoad(fixture("unstamped"), kUnstamped)},
        RefusalRow{
            "NoStampSlot", {"--module", fixture("tamper")}, cannotLoad(fixture("tamper"), kNoChecksum)},
        RefusalRow{"Program", {"--module", CORVALEN_HOST}, cannotLoad(CORVALEN_HOST, kIsAProgram)},
        RefusalRow{"NoEntry",
                   {"--module", fixture("no_entry")},
                   moduleRefusal("no_entry", " is not a corvalen module: " + fixture("no_entry") +
                                                 ": undefined symbol: corvalen_module")},
        RefusalRow{"RaisingEntry",
                   {"--module", fixture("raising_entry")},
                   moduleRefusal("raising_entry", " raised an error from its module entry: entry refused")},
        RefusalRow{"NullDescriptor",
                   {"--module", fixture("null_descriptor")},
                   moduleRefusal("null_descriptor", " returned no module descriptor")},
        RefusalRow{"WrongAbi",
                   {"--module", fixture("wrong_abi")},
                   moduleRefusal("wrong_abi", " has module ABI version 999; this host needs version 1")},
        RefusalRow{"NullMain",
                   {"--module", fixture("null_main")},
                   moduleRefusal("null_main", " has no main routine")},
        RefusalRow{"EntryAsData",
                   {"--module", fixture("entry_as_data")},
                   moduleRefusal("entry_as_data",
                                 " is not a corvalen module: its corvalen_module is not a function")},
        RefusalRow{"EntryAsThreadLocal",
                   {"--module", fixture("entry_as_thread_local")},
                   moduleRefusal("entry_as_thread_local",
                                 " is not a corvalen module: its corvalen_module is not a function")},
        RefusalRow{"MissingSymbol",
                   {"--module", fixture("missing_symbol")},
                   cannotLoad(fixture("missing_symbol"),
                              fixture("missing_symbol") + ": undefined symbol: corvalen_print_in_colour")},
        // Linked for lazy binding, it is still bound whole before it runs.
        RefusalRow{
            "MissingSymbolOfALazyModule",
            {"--module", fixture("lazy_missing_symbol")},
            cannotLoad(fixture("lazy_missing_symbol"),
                       fixture("lazy_missing_symbol") + ": undefined symbol: corvalen_print_in_colour")}),
    [](const auto& row) { return std::string(row.param.name); });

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

TEST(Host, LoadsAModuleUnderAFolderNamedLikeALoaderVariable) {
  const TempDir dir;
  for (const char* folder : {"$ORIGIN", "$LIB", "$PLATFORM", "${ORIGIN}"}) {
    const std::string module = dir.path() + "/" + folder + "/module.so";
    std::filesystem::create_directories(std::filesystem::path(module).parent_path());
    std::filesystem::copy_file(fixture("completing"), module);
    const auto result = runProcess(CORVALEN_HOST, {"--module", module});
    EXPECT_EQ(result.err, "") << folder;
    EXPECT_EQ(result.out, "main ran\n") << folder;
    EXPECT_EQ(result.status, 0) << folder;
  }
}

// The symbols that nm finds `library` defining, each line's first field (a symbol's name has no
// blank); the path is nm's argument as it is, whatever it holds.
std::set<std::string> exportedSymbols(const std::string& library) {
  std::istringstream lines(runProcess("nm", {"-D", "--defined-only", "--format=posix", library}).out);
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    names.insert(line.substr(0, line.find(' ')));
  }
  return names;
}

TEST(Module, ExportsOnlyItsEntry) {
  EXPECT_EQ(exportedSymbols(CORVALEN_MODULE), std::set<std::string>{"corvalen_module"});
}

// `text` quoted, held to the form a crash handler quotes with, into room of its own, which must
// give the same bytes.
std::string quotedInBothForms(std::string_view text) {
  std::string room(4 * text.size() + 2, '\0');
  errors::BoundedText bounded(room);
  host::refusals::quoted(bounded, text);
  std::string quoted = host::refusals::quoted(text);
  EXPECT_EQ(bounded.view(), quoted);
  EXPECT_FALSE(bounded.cut()) << quoted;
  return quoted;
}

// Every byte that quoting escapes, at every position of a path, ends inside the quotes as its
// escape, and the bytes around it stay as they were, in both forms.
TEST(Refusals, QuotePathsWithEveryEscapeAtEveryPosition) {
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\\", R"(\\)"},
      {"'", R"(\')"},
      {"\n", R"(\n)"},
      {"\x1b", R"(\x1b)"},
      {"\xff", R"(\xff)"},
      {"\xe2\x80\xae", R"(\xe2\x80\xae)"}};   // NOLINT(misc-misleading-bidirectional): U+202E is the case
  const std::string path = "/d/\xc3\xa9.so";  // ends in valid UTF-8 that passes as it is
  for (const auto& [raw, escaped] : escapes) {
    for (std::size_t at = 0; at <= path.size(); at += path[at] == '\xc3' ? std::size_t{2} : std::size_t{1}) {
      std::string text(path, 0, at);
      text.append(raw).append(path, at);
      std::string expected = "'";
      expected.append(path, 0, at).append(escaped).append(path, at).append("'");
      EXPECT_EQ(quotedInBothForms(text), expected) << "at " << at;

      std::string twice(raw);
      twice.append(text).append(raw);
      std::string expectedTwice = "'";
      expectedTwice.append(escaped).append(expected, 1, expected.size() - 2).append(escaped).append("'");
      EXPECT_EQ(quotedInBothForms(twice), expectedTwice) << "at " << at;
    }
  }
  // Each pair side by side: a control just before a `\` or `'` is escaped as well.
  for (const auto& [first, firstEscaped] : escapes) {
    for (const auto& [second, secondEscaped] : escapes) {
      std::string text(path);
      text.append(first).append(second).append(path);
      std::string expected = "'";
      expected.append(path).append(firstEscaped).append(secondEscaped).append(path).append("'");
      EXPECT_EQ(quotedInBothForms(text), expected) << firstEscaped << secondEscaped;
    }
  }
}

// Quoted into room too small for it, the text is cut where a whole escape or run of plain text
// ends, never inside one, and says that it was cut: what is left is still escaped.
TEST(Refusals, QuoteIntoTooLittleRoomCutsAtAWholePiece) {
  struct Row {
    std::string_view text;
    std::size_t room;
    std::string_view kept;
  };
  const Row rows[] = {
      {"a\nb", 5, R"('a\nb)"},          // all but the closing quote
      {"a\nb", 3, "'a"},                // not half of the escape
      {"\xe2\x80\xa8", 7, R"('\xe2)"},  // each byte's escape whole
      {"ab", 2, "'"},                   // not part of a run
  };
  for (const Row& row : rows) {
    std::string room(row.room, '\0');
    errors::BoundedText bounded(room);
    host::refusals::quoted(bounded, row.text);
    EXPECT_EQ(bounded.view(), row.kept) << row.room;
    EXPECT_TRUE(bounded.cut()) << row.room;
  }
}

}  // namespace
}  // namespace corvalen::testing
