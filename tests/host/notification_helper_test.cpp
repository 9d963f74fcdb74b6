// The notification helper as a process of its own, watched from outside while a confined run with
// --notify goes on: how long it lives, and what it holds.
#include "host/notification/notification_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/host/fixtures/input_awaiting_main.hpp"
#include "tests/host/module_files.hpp"
#include "tests/host/session_bus.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/timing.hpp"

namespace corvalen::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A process as /proc/PID/stat shows it: its parent, its state and when it started, which tells it
// from a later process that got the same number.
struct ProcessState {
  pid_t parent = 0;
  char state = '?';
  unsigned long long started = 0;
};

// Read with the system's calls, not a stream: a process that ends while it is read fails the
// read (ESRCH), which a stream would raise as an error of its own.
std::optional<ProcessState> stateOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::array<char, 1024> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string stat(buffer.data(), static_cast<std::size_t>(got));
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(nameEnd + 2));
  ProcessState state;
  fields >> state.state >> state.parent;
  std::string skipped;
  for (int field = 5; field < 22; ++field) {  // the fields up to starttime, the 22nd
    fields >> skipped;
  }
  fields >> state.started;
  return state;
}

// The notification helper of the run `host`: its one child, once it is there.
struct Helper {
  pid_t pid = 0;
  unsigned long long started = 0;

  // Whether it has ended: gone, or a zombie that its parent has not waited for.
  [[nodiscard]] bool ended() const {
    const auto state = stateOf(pid);
    return !state || state->started != started || state->state == 'Z' || state->state == 'X';
  }

  // Whether it has ended by `until`.
  [[nodiscard]] bool endsBy(steady_clock::time_point until) const {
    while (!ended()) {
      if (steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // Where its descriptor `fd` leads.
  [[nodiscard]] std::string target(int fd) const {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  }
};

Helper helperOf(pid_t host) {
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < until) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (const auto state = stateOf(pid); state && state->parent == host) {
        return Helper{pid, state->started};
      }
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  throw std::runtime_error("the run started no notification helper");
}

// A confined run with --notify whose main waits until its standard input, a pipe of the test's,
// ends; its standard output and error are files. Ended and waited for when the object goes.
class WaitingRun {
 public:
  explicit WaitingRun(const std::string& busEnvironment)
      : out_(dir_.path() + "/out"), err_(dir_.path() + "/err") {
    std::array<int, 2> input{-1, -1};
    if (::pipe2(input.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string program = CORVALEN_HOST;
    const std::string module = fixture("input_awaiting_main");
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--notify"),
                               const_cast<char*>("--module"), const_cast<char*>(module.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        envp.push_back(*entry);
      }
    }
    envp.push_back(const_cast<char*>(busEnvironment.c_str()));
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (spawned != 0) {
      ::close(input_);
      throw std::runtime_error("cannot start " + program);
    }
  }
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;
  WaitingRun(WaitingRun&&) = delete;
  WaitingRun& operator=(WaitingRun&&) = delete;
  ~WaitingRun() {
    letMainGo();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      static_cast<void>(status());
    }
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] bool running() const {
    siginfo_t ended{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == 0;
  }
  [[nodiscard]] std::string err() const { return contentsOf(err_); }

  // Waits until main runs, and with it the confinement holds; false if it never does.
  [[nodiscard]] bool mainRuns() const {
    const auto until = steady_clock::now() + std::chrono::seconds(20);
    while (contentsOf(out_).find(fixture::kAwaitingInput) == std::string::npos) {
      if (steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // Ends main's wait: the run goes on to its report.
  void letMainGo() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }
  void kill() const { ::kill(pid_, SIGKILL); }

  // Waits for the run to end; its exit status, or 128 + its signal.
  int status() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        throw std::runtime_error("cannot wait for the run");
      }
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  TempDir dir_;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// The helper holds none of the user's terminals or pipes: its standard streams are /dev/null,
// whatever the host's are.
TEST(NotificationHelper, HasNullDevicesForItsStandardStreams) {
  const SessionBus bus;
  const NotificationService service(bus, "record");
  WaitingRun run(bus.environment());
  const Helper helper = helperOf(run.pid());
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  while ((helper.target(0) != "/dev/null" || helper.target(1) != "/dev/null" ||
          helper.target(2) != "/dev/null") &&
         steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    EXPECT_EQ(helper.target(fd), "/dev/null") << "descriptor " << fd;
  }
  run.letMainGo();
  EXPECT_EQ(run.status(), 1);
  const std::string err = run.err();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(service.calls(), notifyCall(err.substr(0, err.size() - 1)));
}

// Where the host ends, killed from outside, its helper ends with it, at once, whatever it was
// doing. Landlock's signal scope keeps the host's death signal from reaching the helper, so it
// has to see the end itself: it would otherwise live on for what is left of its budget.
enum class Doing { kConnecting, kAwaitingTheLine, kAwaitingTheAnswer };

class HelperOfAKilledHost : public ::testing::TestWithParam<Doing> {};

TEST_P(HelperOfAKilledHost, EndsAtOnce) {
  const SessionBus bus;
  std::unique_ptr<SilentBus> silentBus;
  std::unique_ptr<NotificationService> service;
  std::string address = bus.environment();
  if (GetParam() == Doing::kConnecting) {
    silentBus = std::make_unique<SilentBus>(bus, "accept");
    address = silentBus->environment();
  } else {
    service = std::make_unique<NotificationService>(
        bus, GetParam() == Doing::kAwaitingTheLine ? "record" : "silent");
  }
  const auto started = steady_clock::now();
  WaitingRun run(address);
  const Helper helper = helperOf(run.pid());
  ASSERT_TRUE(run.mainRuns());
  const Duration startup = steady_clock::now() - started;
  if (GetParam() == Doing::kAwaitingTheLine) {
    std::this_thread::sleep_for(milliseconds(200));  // time to connect
  } else if (GetParam() == Doing::kAwaitingTheAnswer) {
    run.letMainGo();
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (run.err().empty() && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_FALSE(run.err().empty());
    std::this_thread::sleep_for(milliseconds(100));  // the line is handed over right after it is printed
  }
  ASSERT_FALSE(helper.ended());
  run.kill();
  const auto killed = steady_clock::now();
  EXPECT_EQ(run.status(), 128 + SIGKILL);
  // At once: well within what the run took to start, many times over, where what is left of its
  // budget would be most of two seconds.
  EXPECT_TRUE(helper.endsBy(killed + 10 * startup)) << "the run took " << seconds(startup) << " s to start";
}

INSTANTIATE_TEST_SUITE_P(NotificationHelper, HelperOfAKilledHost,
                         ::testing::Values(Doing::kConnecting, Doing::kAwaitingTheLine,
                                           Doing::kAwaitingTheAnswer),
                         [](const auto& row) {
                           switch (row.param) {
                             case Doing::kConnecting: return std::string("WhileItConnects");
                             case Doing::kAwaitingTheLine: return std::string("WhileItAwaitsTheLine");
                             case Doing::kAwaitingTheAnswer: return std::string("WhileItAwaitsTheAnswer");
                           }
                           return std::string();
                         });

// A bus that never says hello costs the helper its own budget, not the host's wait: it gives up,
// and ends, while the host's run goes on, and the run then ends as it would without --notify.

class HelperOnASilentBus : public ::testing::TestWithParam<Silence> {};

TEST_P(HelperOnASilentBus, GivesUpWithinItsOwnBudget) {
  const SessionBus bus;
  std::unique_ptr<SilentBus> silent;
  const std::string address = silentBusAddress(bus, GetParam(), silent);
  const auto started = steady_clock::now();
  WaitingRun run(address);
  const Helper helper = helperOf(run.pid());
  ASSERT_TRUE(run.mainRuns());
  const Duration startup = steady_clock::now() - started;
  // Its budget, which starts as the run does, and room to end: what the run took to start, many
  // times over.
  EXPECT_TRUE(helper.endsBy(started + host::kNoticeBudget + 10 * startup))
      << "the run took " << seconds(startup) << " s to start";
  EXPECT_TRUE(run.running());
  run.letMainGo();
  EXPECT_EQ(run.status(), 1);
  const std::string err = run.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(NotificationHelper, HelperOnASilentBus,
                         ::testing::Values(Silence::kStoppedDaemon, Silence::kAcceptsOnly,
                                           Silence::kAuthenticatesOnly),
                         [](const auto& row) { return silenceName(row.param); });

// Connecting and the call share one budget: what a slow bus took to say hello is the call's no
// longer. The bus says hello 1.5 s after the helper has started, the line comes 0.3 s later, and
// the service never answers: the call may wait what is left, some 0.5 s, not two seconds of its
// own. So the helper outlives the line some 1.5 s less than on a bus that says hello at once,
// where the call has the whole budget; with a budget for each, it would live as long. Both are
// timed from when the helper is seen, not from the run's start, which a busy machine makes late.
constexpr milliseconds kHelloAfter{1500};

Duration lifeAfterTheLine(bool helloAfterAWhile) {
  const SessionBus bus;
  const NotificationService silent(bus, "silent");
  if (helloAfterAWhile) {
    bus.stop();
  }
  WaitingRun run(bus.environment());
  const Helper helper = helperOf(run.pid());
  const auto seen = steady_clock::now();
  if (helloAfterAWhile) {
    std::this_thread::sleep_until(seen + kHelloAfter);
    bus.resume();
  }
  std::this_thread::sleep_until(seen + kHelloAfter + milliseconds(300));
  EXPECT_TRUE(run.mainRuns());
  run.letMainGo();
  const Duration lived = timeOf([&] { static_cast<void>(helper.endsBy(steady_clock::time_point::max())); });
  EXPECT_EQ(run.status(), 1);
  return lived;
}

TEST(NotificationHelper, TakesWhatConnectingTookFromTheCallsShare) {
  const Duration baseline = lifeAfterTheLine(false);
  const Duration lived = lifeAfterTheLine(true);
  EXPECT_LT(lived + kHelloAfter / 2, baseline)
      << seconds(lived) << " s against " << seconds(baseline) << " s";
}

}  // namespace
}  // namespace corvalen::testing
