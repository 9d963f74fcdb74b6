// A module that crashes, from its constructor, its registration or its main, ends the run with one
// line naming the signal and the step, on standard error and as the notification's body, and then
// by that very signal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/notification_helper.hpp"
#include "tests/host/fixtures/crashing.hpp"
#include "tests/host/module_files.hpp"
#include "tests/host/session_bus.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"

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
};

struct CrashRow {
  const char* name;
  std::string_view crash;
  int signal;
  const char* words;
  // Whether AddressSanitizer, in a sanitized build, handles the signal before the host does.
  bool sanitizerHandles;
};

void PrintTo(const CrashRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<std::string> crashFrom(const CrashRow& row, std::string_view place) {
  return {std::string(kCrashVariable) + "=" + std::string(row.crash),
          std::string(kPlaceVariable) + "=" + std::string(place)};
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
      const std::string line = crashLine(place.step, row.words);
      EXPECT_EQ(result.err, line) << where;
      EXPECT_EQ(result.out, "") << where;
      EXPECT_EQ(result.status, 128 + row.signal) << where;
      if (notify) {
        notified += notifyCall(host::escapedForMarkup(line.substr(0, line.size() - 1)));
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

INSTANTIATE_TEST_SUITE_P(
    Crash, Crash,
    ::testing::Values(
        CrashRow{"NullWrite", kNullWrite, SIGSEGV, "Segmentation fault (SIGSEGV)", true},
        CrashRow{"StackOverflow", kStackOverflow, SIGSEGV, "Segmentation fault (SIGSEGV)", true},
        CrashRow{"Abort", kAbort, SIGABRT, "Aborted (SIGABRT)", false},
        CrashRow{"Trap", kTrap, SIGILL, "Illegal instruction (SIGILL)", false},
        CrashRow{"DivisionByZero", kDivisionByZero, SIGFPE, "Floating point exception (SIGFPE)", true},
        CrashRow{"BusError", kBusError, SIGBUS, "Bus error (SIGBUS)", true},
        CrashRow{"RaisedSignal", kRaisedSegv, SIGSEGV, "Segmentation fault (SIGSEGV)", true}),
    [](const auto& row) { return std::string(row.param.name); });

// A handler that was there before the host's, as a crash reporter's preloaded into it, is the one
// that handles its signal.
TEST(Crash, LeavesAHandlerThatWasThereFirst) {
  const TempDir shim;
  std::vector<std::string> environment = crashFrom(CrashRow{"", kNullWrite, SIGSEGV, "", true}, kMain);
  environment.push_back("LD_PRELOAD=" + preloadable(shim, "crash_reporter"));
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:handle_segv=0");
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", fixture("crashing")}, ProcessOptions{{}, environment});
  EXPECT_EQ(result.err, "crash reporter: SIGSEGV\n");
  EXPECT_EQ(result.status, kReporterStatus);
}

// A second crash signal while the handler runs (here, while it waits for the notification of a
// service that never answers) ends the process at once, by that signal.
TEST(Crash, ASecondSignalWhileTheHandlerRunsEndsTheProcessAtOnce) {
  const SessionBus bus;
  const NotificationService silent(bus, "silent");
  const std::string script = "\"$@\" & sleep 0.5; kill -ABRT $!; wait $!";
  std::vector<std::string> environment = crashFrom(CrashRow{"", kTrap, SIGILL, "", false}, kMain);
  environment.push_back(bus.environment());
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      runProcess("/bin/sh", {"-c", script, "sh", CORVALEN_HOST, "--notify", "--module", fixture("crashing")},
                 ProcessOptions{{}, environment});
  const auto took = std::chrono::steady_clock::now() - started;
  // The host's one line, then the shell's word on how its job ended.
  const std::string line = crashLine("in main", "Illegal instruction (SIGILL)");
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), line);
  EXPECT_EQ(result.err.find(kRefusalPrefix, 1), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 128 + SIGABRT);
  // Not a measure of speed: without the second signal, the handler would wait 2.5 s for the helper.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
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
      ProcessOptions{work.path(), crashFrom(CrashRow{"", kAbort, SIGABRT, "", false}, kMain)});
  EXPECT_EQ(result.status, 128 + SIGABRT);
  bool dumped = false;
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
    dumped = dumped || entry.path().filename().string().starts_with("core");
  }
  EXPECT_TRUE(dumped);
}

}  // namespace
}  // namespace corvalen::testing
