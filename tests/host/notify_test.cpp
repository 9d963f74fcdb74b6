// --notify on a private session bus of the test's own: what the notification says, and a run
// that ends as it would without the option when nothing can show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/notification/notification_helper.hpp"
#include "tests/host/fixtures/own_notice_line.hpp"
#include "tests/host/module_files.hpp"
#include "tests/host/session_bus.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/timing.hpp"

namespace corvalen::testing {
namespace {

std::string withoutLineBreak(std::string line) {
  line.pop_back();
  return line;
}

TEST(Notify, ShowsTheReportAsANotificationAndPrintsAsWithoutIt) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const auto result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(service.calls(), notifyCall(withoutLineBreak(kReport)));
}

// An empty DBUS_SESSION_BUS_ADDRESS is no address: the bus is the one in XDG_RUNTIME_DIR.
TEST(Notify, FindsTheBusInTheRuntimeDirectoryWhenTheAddressIsEmpty) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const auto result =
      runProcess(CORVALEN_HOST, {"--notify"},
                 ProcessOptions{{}, {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + bus.dir().path()}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(service.calls(), notifyCall(withoutLineBreak(kReport)));
}

TEST(Notify, ShowsARefusalWithItsMarkupEscaped) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const std::string path = bus.dir().path() + "/<b>fish & chips</b>\x1b[31m.so";
  const auto result =
      runProcess(CORVALEN_HOST, {"--notify", "--module", path}, ProcessOptions{{}, {bus.environment()}});
  const std::string shown = bus.dir().path() + "/<b>fish & chips</b>\\x1b[31m.so";
  EXPECT_EQ(result.err, cannotLoad(shown, "No such file or directory"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(service.calls(),
            notifyCall("corvalen: cannot load module '" + bus.dir().path() +
                       "/&lt;b&gt;fish &amp; chips&lt;/b&gt;\\x1b[31m.so': No such file or directory"));
}

// The module shares the host's process, so it can write its own line into the helper's pipe
// before the host's, ended by a line break or by the pipe's end where it closes the pipe.
// Whatever the line holds, it is shown as the host shows its lines: a bidi control escaped rather
// than turning the body around, bytes that are no UTF-8 escaped rather than costing the
// notification, which the bus would refuse.
class NotifyALineOfTheModulesOwn : public ::testing::TestWithParam<const char*> {};

TEST_P(NotifyALineOfTheModulesOwn, ShowsItAsTheHostShowsItsLines) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const auto result = runProcess(CORVALEN_HOST, {"--notify", "--module", fixture(GetParam())},
                                 ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(service.calls(), notifyCall(R"(\xe2\x80\xaegnp.exe \xff \xe2\x82 \x1b[31m &lt;b&gt;)"));
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyALineOfTheModulesOwn,
                         ::testing::Values("own_notice_line", "own_unended_notice_line"),
                         [](const auto& row) {
                           return std::string(row.param) == "own_notice_line" ? "EndedByALineBreak"
                                                                              : "EndedByThePipesEnd";
                         });

// A service that takes its time to answer, within the budget, is still waited for.
TEST(Notify, WaitsForAnAnswerThatComesLateWithinTheBudget) {
  const SessionBus bus;
  const NotificationService service(bus, "slow");
  const auto result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(service.calls(), notifyCall(withoutLineBreak(kReport)));
}

// A line longer than a notice carries keeps every whole character of its first 4,096 bytes and no
// part of one: a character that ends at the edge stays, one that the edge cuts goes. Each row puts
// a run of characters of one length at another distance from the edge, through the path that a
// refusal names.
TEST(Notify, CutsALongLineAfterTheLastWholeCharacterThatFits) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  constexpr std::size_t kEdge = host::kLongestNoticeLine;
  const std::string lineStart = std::string(kRefusalPrefix) + "cannot load module '/";
  std::string notified;
  for (const std::string_view character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"}) {
    for (std::size_t cut = 0; cut < character.size(); ++cut) {
      SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, the edge " + std::to_string(cut) +
                   " bytes into one");
      // Enough ASCII that the characters after it reach the edge `cut` bytes into one.
      const std::size_t ascii = character.size() + (kEdge - lineStart.size() - cut) % character.size();
      std::string path = "/" + std::string(ascii, 'a');
      for (std::size_t i = 0; i < kEdge / character.size() + 1; ++i) {
        path.append(character);
      }
      const auto result =
          runProcess(CORVALEN_HOST, {"--notify", "--module", path}, ProcessOptions{{}, {bus.environment()}});
      ASSERT_EQ(result.err, cannotLoad(path, "File name too long"));
      const std::string line = withoutLineBreak(result.err);
      ASSERT_GT(line.size(), kEdge);
      notified += notifyCall(line.substr(0, kEdge - cut));
      EXPECT_EQ(service.calls(), notified);
    }
  }
}

// Where nothing can show the notification, the run ends as it does without --notify, in bounded
// time: no bus at all, a bus without the service, a service that never answers.
enum class Missing { kBus, kService, kAnswer };

class NotifyWithoutAService : public ::testing::TestWithParam<Missing> {};

TEST_P(NotifyWithoutAService, EndsTheRunAsWithoutTheOption) {
  const SessionBus bus;
  std::vector<std::string> environment = {bus.environment()};
  if (GetParam() == Missing::kBus) {
    environment = {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + bus.dir().path() + "/nothing-here"};
  }
  std::unique_ptr<NotificationService> silent;
  if (GetParam() == Missing::kAnswer) {
    silent = std::make_unique<NotificationService>(bus, "silent");
  }
  const AnsweredRun answered;
  ProcessResult result;
  const Timed timed = timedBeside(
      [&] {
        result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, environment});
      },
      answered);
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
  // The notice's budget at most, and room for the rest of the run: many times a run whose notice
  // is shown, which does more.
  EXPECT_LT(timed.took, host::kNoticeBudget + 10 * timed.baseline)
      << seconds(timed.took) << " s against " << seconds(timed.baseline) << " s";
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyWithoutAService,
                         ::testing::Values(Missing::kBus, Missing::kService, Missing::kAnswer),
                         [](const auto& row) {
                           switch (row.param) {
                             case Missing::kBus: return std::string("NoBus");
                             case Missing::kService: return std::string("NoService");
                             case Missing::kAnswer: return std::string("NoAnswer");
                           }
                           return std::string();
                         });

// A call that could not be sent has no answer to wait for: the run takes no longer than one whose
// notice is shown, where waiting would cost it the rest of the budget.
TEST(Notify, WaitsForNoAnswerToACallThatCouldNotBeSent) {
  const TempDir shim;
  std::vector<std::string> environment = {"LD_PRELOAD=" + preloadable(shim, "tamper"),
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
  const AnsweredRun answered(environment);
  const SessionBus bus;
  const NotificationService service(bus, "record");
  environment.insert(environment.end(), {bus.environment(), "CORVALEN_TEST_NO_NOTIFY=1"});
  ProcessResult result;
  const Timed timed = timedBeside(
      [&] {
        result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, environment});
      },
      answered);
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(service.calls(), "") << "the call went out";
  EXPECT_LT(timed.took, 10 * timed.baseline)
      << seconds(timed.took) << " s against " << seconds(timed.baseline) << " s";
}

// A bus that takes the connection and then never answers: a daemon stopped in its tracks, a socket
// that accepts and says nothing, one that authenticates the host and then says nothing. Each costs
// the run the notice's two seconds at most; sd-bus on its own would wait 90 for the handshake.

class NotifyOnASilentBus : public ::testing::TestWithParam<Silence> {};

TEST_P(NotifyOnASilentBus, GivesUpWithinTheNoticesBudget) {
  const SessionBus bus;
  std::unique_ptr<SilentBus> silent;
  const std::string address = silentBusAddress(bus, GetParam(), silent);
  const AnsweredRun answered;
  ProcessResult result;
  const Timed timed = timedBeside(
      [&] {
        result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, {address}});
      },
      answered);
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
  // The notice's budget, and room for the rest of the run: many times a run whose notice is shown,
  // which does more. A helper that kept no budget would cost the host's whole wait for it, half a
  // second more.
  EXPECT_LT(timed.took, host::kNoticeBudget + 10 * timed.baseline)
      << seconds(timed.took) << " s against " << seconds(timed.baseline) << " s";
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyOnASilentBus,
                         ::testing::Values(Silence::kStoppedDaemon, Silence::kAcceptsOnly,
                                           Silence::kAuthenticatesOnly),
                         [](const auto& row) { return silenceName(row.param); });

// Every line that ends a run, whatever ends it, is notified as standard error shows it: the run's
// arguments (a fixture, or none for the app's own module) and its status.
struct FinalLineRow {
  const char* name;
  const char* fixture;
  int status;
};

void PrintTo(const FinalLineRow& row, std::ostream* out) {
  *out << row.name;
}

class NotifyEveryFinalLine : public ::testing::TestWithParam<FinalLineRow> {};

TEST_P(NotifyEveryFinalLine, ShowsTheLineThatStandardErrorShows) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  std::vector<std::string> arguments = {"--notify"};
  if (*GetParam().fixture != '\0') {
    arguments.insert(arguments.end(), {"--module", fixture(GetParam().fixture)});
  }
  const auto result = runProcess(CORVALEN_HOST, arguments, ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.status, GetParam().status);
  ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(service.calls(), notifyCall(host::escapedForMarkup(withoutLineBreak(result.err))));
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyEveryFinalLine,
                         ::testing::Values(FinalLineRow{"Report", "", 1},
                                           FinalLineRow{"MainStillWaiting", "suspended_main", 1},
                                           FinalLineRow{"ConstructorRaises", "raising_constructor", 2},
                                           FinalLineRow{"NoexceptEntryRaises", "noexcept_entry_raising", 2},
                                           FinalLineRow{"RaiseDuringUnwinding", "raise_during_unwinding", 1},
                                           FinalLineRow{"OutOfMemory", "out_of_memory_constructor", 2},
                                           FinalLineRow{"ErrorWhoseTextRaises", "unreadable_termination", 2},
                                           FinalLineRow{"Unstamped", "unstamped", 2},
                                           FinalLineRow{"NoEntry", "no_entry", 2},
                                           FinalLineRow{"EntryRaises", "raising_entry", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Notify, ShowsThatTheBundleLacksItsModule) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  const std::string program = bus.dir().path() + "/bin/corvalen";
  std::filesystem::create_directories(bus.dir().path() + "/bin");
  std::filesystem::copy_file(CORVALEN_HOST, program);
  const auto result = runProcess(program, {"--notify"}, ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.err, std::string(kRefusalPrefix) + "cannot find the application module '" +
                            bus.dir().path() + "/lib/corvalen/libcorvalen_app.so' of the program '" +
                            program + "'\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(service.calls(), notifyCall(withoutLineBreak(result.err)));
}

}  // namespace
}  // namespace corvalen::testing
