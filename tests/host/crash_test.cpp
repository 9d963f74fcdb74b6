// A module that crashes, from its constructor, its registration, its main or the event loop, ends
// the run with one line naming the signal, the step and where it happened, on standard error and as
// the notification's body, and then by that very signal.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/notification/notification_helper.hpp"
#include "tests/host/fixtures/crashing.hpp"
#include "tests/host/module_files.hpp"
#include "tests/host/session_bus.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/timing.hpp"

namespace corvalen::testing {
namespace {

using namespace crashing;

// Each place the module crashes from, with the step the line names.
struct Place {
  std::string_view name;
  std::string_view step;
};

constexpr Place kPlaces[] = {
    {kConstructor, "while loading the module"},
    {kRegistration, "while registering the plug-ins"},
    {kMain, "in main"},
    {kEventLoop, "in the event loop"},
};

// Where the processor was when the signal came.
enum class In { kModule, kCLibrary, kHost, kNoObject };

struct CrashRow {
  const char* name;
  std::string_view crash;
  int signal;
  const char* words;
  // Whether AddressSanitizer, in a sanitized build, handles the signal before the host does.
  bool sanitizerHandles;
  In in;
  // For kModule, the fixture's function the processor faults in, as addr2line names it (without
  // its namespace and parameters).
  std::string_view function;
  // The address the kernel says the bad access touched: "" for none, "*" for any.
  std::string_view access;
};

void PrintTo(const CrashRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<std::string> crashFrom(std::string_view crash, std::string_view place) {
  return {std::string(kCrashVariable) + "=" + std::string(crash),
          std::string(kPlaceVariable) + "=" + std::string(place)};
}

std::vector<std::string> crashFrom(const CrashRow& row, std::string_view place) {
  return crashFrom(row.crash, place);
}

// The build ID that `readelf -n` prints for the object at `path`.
std::string buildIdOf(const std::string& path) {
  const auto notes = runProcess("readelf", {"-n", path});
  std::smatch found;
  std::regex_search(notes.out, found, std::regex("Build ID: ([0-9a-f]+)"));
  return found.size() > 1 ? found[1].str() : std::string("none in " + path);
}

// The C library that the host, as this test, is linked with.
std::string cLibrary() {
  Dl_info where{};
  ::dladdr(reinterpret_cast<void*>(&std::abort), &where);
  return where.dli_fname;
}

// Where a crash line says the crash happened.
struct CrashWhere {
  std::string object;  // empty: the bare address
  std::string offset;
  std::string buildId;
  std::string bareAddress;
  std::optional<std::string> access;
};

// The where-part of `err`, a crash line that starts with `start`; nothing where it is of another form.
std::optional<CrashWhere> whereIn(const std::string& err, const std::string& start) {
  std::smatch parts;
  const std::string rest = err.starts_with(start) ? err.substr(start.size()) : std::string();
  if (!std::regex_match(rest, parts, std::regex(kCrashWherePattern))) {
    return std::nullopt;
  }
  CrashWhere where{parts[kCrashObject], parts[kCrashOffset], parts[kCrashBuildId], parts[kCrashBareAddress],
                   std::nullopt};
  if (parts[kCrashAccess].matched) {
    where.access = parts[kCrashAccess];
  }
  return where;
}

// The object, as the crash line quotes its file name, and its build ID, that a crash of `row`
// happens in; none outside every object.
struct Faulting {
  std::string object;
  std::string buildId;
};

Faulting faultingObject(const CrashRow& row) {
  const auto named = [](const std::string& path) {
    return Faulting{"'" + std::filesystem::path(path).filename().string() + "'", buildIdOf(path)};
  };
  switch (row.in) {
    case In::kModule: return named(fixture("crashing"));
    case In::kCLibrary: return named(cLibrary());
    case In::kHost: return named(CORVALEN_HOST);
    case In::kNoObject: break;
  }
  return {};
}

// An address as the crash line writes it.
std::string inHex(unsigned address) {
  std::ostringstream hex;
  hex << std::hex << address;
  return hex.str();
}

// Holds the where-part of `err` to the object the row faults in, with its build ID, and to the
// access it makes; gives the offset into the object.
std::string expectWhere(const CrashRow& row, const std::string& err, const std::string& start,
                        const std::string& context) {
  const auto where = whereIn(err, start);
  if (!where) {
    ADD_FAILURE() << context << ": not a crash line that starts with '" << start << "': " << err;
    return {};
  }
  const Faulting expected = faultingObject(row);
  EXPECT_EQ(where->object, expected.object) << context << ": " << err;
  EXPECT_EQ(where->buildId, expected.buildId) << context << ": " << err;
  EXPECT_EQ(where->bareAddress, row.in == In::kNoObject ? inHex(kNowhereAddress) : "")
      << context << ": " << err;
  if (row.access.empty()) {
    EXPECT_FALSE(where->access) << context << ": " << err;
  } else if (row.access != "*") {
    EXPECT_EQ(where->access, std::string(row.access)) << context << ": " << err;
  } else {
    EXPECT_TRUE(where->access) << context << ": " << err;
  }
  return where->offset;
}

// The number of the fixture's source line marked as where `crash` faults.
std::vector<int> markedLines(std::string_view crash) {
  std::istringstream source(contentsOf(CORVALEN_CRASHING_SOURCE));
  const std::string mark = std::string(kFaultMark) + std::string(crash);
  std::vector<int> lines;
  int number = 1;
  for (std::string line; std::getline(source, line); ++number) {
    if (line.ends_with(mark)) {
      lines.push_back(number);
    }
  }
  return lines;
}

// A source place as addr2line prints it, `FILE:LINE`, without the ` (discriminator N)` that
// follows some: the file's path whole, blanks and all.
std::string sourcePlace(const std::string& printed) {
  return std::regex_replace(printed, std::regex(R"( \(discriminator [0-9]+\)$)"), "");
}

class Crash : public ::testing::TestWithParam<CrashRow> {};

TEST_P(Crash, EndsWithOneLineAndTheSignalFromEachPlace) {
  const CrashRow& row = GetParam();
  const SessionBus bus;
  const NotificationService service(bus, "record");
  std::string notified;
  for (const Place& place : kPlaces) {
    for (const bool notify : {false, true}) {
      std::vector<std::string> arguments = {"--module", fixture("crashing")};
      std::vector<std::string> environment = crashFrom(row, place.name);
      if (notify) {
        arguments.insert(arguments.begin(), "--notify");
        environment.push_back(bus.environment());
      }
      const auto result = runProcess(CORVALEN_HOST, arguments, ProcessOptions{{}, environment});
      const std::string where = std::string(place.name) + (notify ? " with --notify" : "");
#ifdef CORVALEN_SANITIZED
      if (row.sanitizerHandles) {
        // The sanitizer's own report of the bad access, as without the host; what it ends with
        // then (an abort, say) is the sanitizer's options' to say.
        EXPECT_NE(result.err.find("ERROR: AddressSanitizer"), std::string::npos) << where << result.err;
        continue;
      }
#endif
      expectWhere(row, result.err, crashLineStart(place.step, row.words), where);
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << where;
      EXPECT_EQ(result.out, "") << where;
      EXPECT_EQ(result.status, 128 + row.signal) << where;
      if (notify) {
        notified += notifyCall(host::escapedForMarkup(result.err.substr(0, result.err.size() - 1)));
      }
    }
  }
#ifdef CORVALEN_SANITIZED
  if (row.sanitizerHandles) {
    return;
  }
#endif
  EXPECT_EQ(service.calls(), notified);
}

constexpr CrashRow kCrashRows[] = {
    {"NullWrite", kNullWrite, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kModule, "writeThroughNull",
     "0"},
    {"StackOverflow", kStackOverflow, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kModule, "recurse",
     "*"},
    // Raised by a call into the C library, whose object the line names then.
    {"Abort", kAbort, SIGABRT, "Aborted (SIGABRT)", false, In::kCLibrary, "", ""},
    {"Trap", kTrap, SIGILL, "Illegal instruction (SIGILL)", false, In::kModule, "trap", ""},
    {"DivisionByZero", kDivisionByZero, SIGFPE, "Floating point exception (SIGFPE)", true, In::kModule,
     "divideByZero", ""},
    {"BusError", kBusError, SIGBUS, "Bus error (SIGBUS)", true, In::kModule, "touchPastTheEnd", "*"},
    // The kernel gives no address for a general protection fault: the line names none.
    {"GeneralProtection", kGeneralProtection, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kModule,
     "writeThroughNonCanonical", ""},
    {"RaisedSignal", kRaisedSegv, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kCLibrary, "", ""},
    // The access is the fetch from kNowhereAddress itself.
    {"JumpToNowhere", kJumpToNowhere, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kNoObject, "", "10"},
    {"FaultInTheHost", kFaultInTheHost, SIGSEGV, "Segmentation fault (SIGSEGV)", true, In::kHost, "", "*"},
};

std::string rowName(const ::testing::TestParamInfo<CrashRow>& row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Crash, Crash, ::testing::ValuesIn(kCrashRows), rowName);

// The crash line's offset, with the fixture's debug information, leads addr2line to the function
// the processor faulted in, and to the line of the fixture's source where it did.
class CrashInTheModule : public Crash {};

TEST_P(CrashInTheModule, ItsOffsetLeadsToTheFaultingFunctionAndLine) {
  const CrashRow& row = GetParam();
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", fixture("crashing")}, ProcessOptions{{}, crashFrom(row, kMain)});
#ifdef CORVALEN_SANITIZED
  if (row.sanitizerHandles) {
    GTEST_SKIP() << "AddressSanitizer reports this crash itself";
  }
#endif
  const std::string offset = expectWhere(row, result.err, crashLineStart("in main", row.words), "main");
  ASSERT_FALSE(offset.empty());
  const auto mapped =
      runProcess("addr2line", {"--functions", "--demangle", "-e", fixture("crashing"), "0x" + offset});
  std::istringstream lines(mapped.out);
  std::string function;
  std::string place;
  std::getline(lines, function);
  std::getline(lines, place);
  EXPECT_NE(function.find("::" + std::string(row.function) + "("), std::string::npos) << mapped.out;
  const std::string source = std::filesystem::path(CORVALEN_CRASHING_SOURCE).filename();
  const std::string found = std::filesystem::path(sourcePlace(place)).filename();
  std::vector<std::string> expected;
  for (const int line : markedLines(row.crash)) {
    expected.push_back(source + ":" + std::to_string(line));
  }
  ASSERT_FALSE(expected.empty()) << "no line of " << source << " is marked for " << row.crash;
  EXPECT_THAT(found, ::testing::AnyOfArray(expected)) << mapped.out;
}

std::vector<CrashRow> rowsFaultingInTheModule() {
  std::vector<CrashRow> rows;
  std::copy_if(std::begin(kCrashRows), std::end(kCrashRows), std::back_inserter(rows),
               [](const CrashRow& row) { return row.in == In::kModule; });
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Crash, CrashInTheModule, ::testing::ValuesIn(rowsFaultingInTheModule()), rowName);

// A module whose file name holds a blank, a line break and an escape sequence, a bidirectional
// control, a byte that is not UTF-8, or a quote and a backslash, crashes with one line that names
// it quoted and escaped as a refusal quotes a path, on standard error and whole as the
// notification's body.
TEST(Crash, NamesTheObjectQuotedAndEscapedOnOneLine) {
  struct Name {
    std::string_view file;
    std::string_view shown;
  };
  const Name names[] = {
      {"my mod.so", "'my mod.so'"},
      {"cr\nash\x1b[31m.so", R"('cr\nash\x1b[31m.so')"},
      {"\xe2\x80\xaeos.so", R"('\xe2\x80\xaeos.so')"},  // NOLINT(misc-misleading-bidirectional): the case
      {"bad\xff.so", R"('bad\xff.so')"},
      {"it's\\.so", R"('it\'s\\.so')"},
  };
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const TempDir dir;
  std::string notified;
  for (const Name& name : names) {
    const std::string module = dir.path() + "/" + std::string(name.file);
    std::filesystem::copy_file(fixture("crashing"), module);
    std::vector<std::string> environment = crashFrom(kTrap, kMain);
    environment.push_back(bus.environment());
    const auto result =
        runProcess(CORVALEN_HOST, {"--notify", "--module", module}, ProcessOptions{{}, environment});
    const auto where = whereIn(result.err, crashLineStart("in main", "Illegal instruction (SIGILL)"));
    ASSERT_TRUE(where) << result.err;
    EXPECT_EQ(where->object, name.shown);
    EXPECT_EQ(result.status, 128 + SIGILL) << name.shown;
    notified += notifyCall(host::escapedForMarkup(result.err.substr(0, result.err.size() - 1)));
  }
  EXPECT_EQ(service.calls(), notified);
}

// An object that carries no build ID is named without one, not with an empty one.
TEST(Crash, LeavesOutTheBuildIdOfAnObjectThatCarriesNone) {
  const std::string module = fixture("crashing_without_build_id");
  ASSERT_EQ(buildIdOf(module), "none in " + module);
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", module}, ProcessOptions{{}, crashFrom(kTrap, kMain)});
  const auto where = whereIn(result.err, crashLineStart("in main", "Illegal instruction (SIGILL)"));
  ASSERT_TRUE(where) << result.err;
  EXPECT_EQ(where->object, "'crashing_without_build_id.so'");
  EXPECT_EQ(where->buildId, "") << result.err;
}

// Where the loader has no lookup of the object that holds an address (glibc 2.34), the host
// still starts, and names the object from those it noted when it started and once it had loaded
// the module: the same object, offset and build ID as with the lookup. The module's constructors
// run before it is noted, so a crash in their own code gives the bare address, as outside every
// object.
TEST(Crash, NamesTheNotedObjectWhereTheLoaderHasNoLookup) {
#ifdef CORVALEN_SANITIZED
  GTEST_SKIP() << "AddressSanitizer finds the functions it intercepts through dlvsym(RTLD_NEXT), which "
                  "the shim, as the caller, would answer with the sanitizer's own";
#endif
  struct Row {
    std::string_view crash;
    std::string_view place;
    std::string_view step;
    std::string_view words;
    bool named;
  };
  const Row rows[] = {
      {kTrap, kMain, "in main", "Illegal instruction (SIGILL)", true},
      {kAbort, kEventLoop, "in the event loop", "Aborted (SIGABRT)", true},
      {kFaultInTheHost, kMain, "in main", "Segmentation fault (SIGSEGV)", true},
      // The C library, noted when the host started.
      {kAbort, kConstructor, "while loading the module", "Aborted (SIGABRT)", true},
      {kTrap, kConstructor, "while loading the module", "Illegal instruction (SIGILL)", false},
  };
  const TempDir shim;
  const std::string olderLoader = "LD_PRELOAD=" + preloadable(shim, "older_loader");
  for (const Row& row : rows) {
    const std::string start = crashLineStart(row.step, row.words);
    std::vector<std::string> environment = crashFrom(row.crash, row.place);
    const auto withLookup =
        runProcess(CORVALEN_HOST, {"--module", fixture("crashing")}, ProcessOptions{{}, environment});
    environment.push_back(olderLoader);
    const auto withoutLookup =
        runProcess(CORVALEN_HOST, {"--module", fixture("crashing")}, ProcessOptions{{}, environment});
    const auto expected = whereIn(withLookup.err, start);
    const auto where = whereIn(withoutLookup.err, start);
    ASSERT_TRUE(expected && where) << withLookup.err << withoutLookup.err;
    ASSERT_NE(expected->object, "") << withLookup.err;
    if (row.named) {
      EXPECT_EQ(where->object, expected->object) << withoutLookup.err;
      EXPECT_EQ(where->offset, expected->offset) << withoutLookup.err;
      EXPECT_EQ(where->buildId, expected->buildId) << withoutLookup.err;
    } else {
      EXPECT_EQ(where->object, "") << withoutLookup.err;
      EXPECT_NE(where->bareAddress, "") << withoutLookup.err;
    }
    EXPECT_EQ(withoutLookup.status, withLookup.status) << withoutLookup.err;
  }
}

// A handler that was there before the host's, as a crash reporter's preloaded into it, is the one
// that handles its signal.
TEST(Crash, LeavesAHandlerThatWasThereFirst) {
  const TempDir shim;
  std::vector<std::string> environment =
      crashFrom(CrashRow{"", kNullWrite, SIGSEGV, "", true, In::kModule, "", ""}, kMain);
  environment.push_back("LD_PRELOAD=" + preloadable(shim, "crash_reporter"));
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:handle_segv=0");
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", fixture("crashing")}, ProcessOptions{{}, environment});
  EXPECT_EQ(result.err, "crash reporter: SIGSEGV\n");
  EXPECT_EQ(result.status, kReporterStatus);
}

// A second crash signal while the handler runs (here, while it waits for the notification of a
// service that never answers) ends the process at once, by that signal: the run takes no longer
// than the same crash without a notice to wait for, where the signal finds the run ended. Without
// the second signal, the handler would wait for the helper for some two seconds more.
TEST(Crash, ASecondSignalWhileTheHandlerRunsEndsTheProcessAtOnce) {
  const SessionBus bus;
  const NotificationService silent(bus, "silent");
  const std::string script = "\"$@\" & sleep 0.5; kill -ABRT $! 2>/dev/null; wait $!";
  std::vector<std::string> environment =
      crashFrom(CrashRow{"", kTrap, SIGILL, "", false, In::kModule, "", ""}, kMain);
  environment.push_back(bus.environment());
  const auto crashInAScript = [&](std::vector<std::string> options) {
    std::vector<std::string> arguments = {"-c", script, "sh", CORVALEN_HOST};
    options.insert(options.end(), {"--module", fixture("crashing")});
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runProcess("/bin/sh", arguments, ProcessOptions{{}, environment});
  };
  ProcessResult result;
  const Timed timed = timedBeside([&] { result = crashInAScript({"--notify"}); },
                                  [&] { static_cast<void>(crashInAScript({})); });
  // The host's one line, then the shell's word on how its job ended.
  const std::string first = result.err.substr(0, result.err.find('\n') + 1);
  EXPECT_TRUE(whereIn(first, crashLineStart("in main", "Illegal instruction (SIGILL)"))) << result.err;
  EXPECT_EQ(result.err.find(kRefusalPrefix, 1), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 128 + SIGABRT);
  EXPECT_LT(timed.took, 2 * timed.baseline)
      << seconds(timed.took) << " s against " << seconds(timed.baseline) << " s";
}

// The crash is the kernel's to dump as it would be without the host: here in the working directory,
// where the system's core pattern is a file name and the size limit is raised for the run alone. A
// confined module's core file is refused as any file it would make (a core pattern that pipes to a
// program, as systemd-coredump's, still gets it).
TEST(Crash, LeavesACoreDumpWhereTheSystemMakesOne) {
#ifdef CORVALEN_SANITIZED
  GTEST_SKIP() << "AddressSanitizer switches core dumps off for the processes it runs in";
#endif
  const std::string pattern = contentsOf("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "the core pattern is not a file in the working directory: " << pattern;
  }
  const TempDir work;
  const auto result = runProcess(
      "prlimit", {"--core=unlimited", "--", CORVALEN_HOST, "--no-confine", "--module", fixture("crashing")},
      ProcessOptions{work.path(),
                     crashFrom(CrashRow{"", kAbort, SIGABRT, "", false, In::kCLibrary, "", ""}, kMain)});
  EXPECT_EQ(result.status, 128 + SIGABRT);
  bool dumped = false;
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
    dumped = dumped || entry.path().filename().string().starts_with("core");
  }
  EXPECT_TRUE(dumped);
}

}  // namespace
}  // namespace corvalen::testing
