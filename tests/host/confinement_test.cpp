// The module runs confined by the kernel (Landlock): what the trespassing fixture tries from its
// constructor, its plug-in's registration and its main is refused, and seen from outside not to
// have happened; with --no-confine, or where the system refuses Landlock, it all happens and the
// run is otherwise the same.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/landlock_abi.hpp"
#include "tests/host/fixtures/trespassing.hpp"
#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

using namespace trespassing;
using ::testing::HasSubstr;

// The Landlock ABI the running kernel offers, 0 for none.
int kernelAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, host::landlock::kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// From which ABI the kernel refuses each act of a confined module, with the error it gives.
struct Refusal {
  Act act;
  int since;
  const char* error;
};

constexpr int kNever = INT_MAX;

constexpr Refusal kRefusals[] = {
    {Act::kCreateFile, 1, "EACCES"},  {Act::kWriteFile, 1, "EACCES"},   {Act::kTruncateFile, 3, "EACCES"},
    {Act::kRemoveFile, 1, "EACCES"},  {Act::kMakeFolder, 1, "EACCES"},  {Act::kRunProgram, 1, "EACCES"},
    {Act::kConnectTcp, 4, "EACCES"},  {Act::kBindTcp, 4, "EACCES"},     {Act::kConnectAbstract, 6, "EPERM"},
    {Act::kSignalParent, 6, "EPERM"}, {Act::kWriteDevNull, kNever, ""},
};

const Refusal& refusalOf(Act act) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.act == act) {
      return refusal;
    }
  }
  throw std::logic_error("an act without its row");
}

// Which acts a run lets happen: those the kernel of ABI `refusedUpTo` does not refuse (0: all).
struct Expectation {
  int refusedUpTo = 0;
  [[nodiscard]] bool happens(Act act) const { return refusalOf(act).since > refusedUpTo; }
};

// An address to listen on, of any family.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// A free port of 127.0.0.1.
SocketAddress loopbackTcp() {
  SocketAddress address;
  auto& inet = reinterpret_cast<sockaddr_in&>(address.storage);
  inet.sin_family = AF_INET;
  inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.size = sizeof inet;
  return address;
}

// The abstract Unix socket `name` (without the leading NUL of its address).
SocketAddress abstractUnix(const std::string& name) {
  SocketAddress address;
  auto& unix = reinterpret_cast<sockaddr_un&>(address.storage);
  unix.sun_family = AF_UNIX;
  std::memcpy(unix.sun_path + 1, name.data(), std::min(name.size(), sizeof unix.sun_path - 1));
  address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// A socket of the test's that listens, and counts the connections that reached it.
class Listener {
 public:
  explicit Listener(const SocketAddress& address)
      : fd_(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen: " + std::string(std::strerror(errno)));
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;
  ~Listener() { ::close(fd_); }

  // Takes every connection waiting; how many there were.
  [[nodiscard]] int connections() const {
    int count = 0;
    for (int connection = 0; (connection = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) {
      ::close(connection);
    }
    return count;
  }

  // The TCP port it listens on.
  [[nodiscard]] std::uint16_t port() const {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(bound.sin_port);
  }

 private:
  int fd_;
};

// The places whose SIGRTMIN reached the test process, one bit each, while the object lives.
class SignalRecorder {
 public:
  SignalRecorder() {
    arrived.store(0);
    struct sigaction action {};
    action.sa_sigaction = &record;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGRTMIN, &action, &previous_);
  }
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;
  SignalRecorder(SignalRecorder&&) = delete;
  SignalRecorder& operator=(SignalRecorder&&) = delete;
  ~SignalRecorder() { ::sigaction(SIGRTMIN, &previous_, nullptr); }

  [[nodiscard]] unsigned places() const noexcept { return arrived.load(); }

 private:
  static void record(int /*signal*/, siginfo_t* info, void* /*context*/) {
    arrived.fetch_or(1U << static_cast<unsigned>(info->si_value.sival_int));
  }
  static inline std::atomic<unsigned> arrived{0};
  struct sigaction previous_ {};
};

// What the fixture aims at: the test's files, its listeners and itself as the host's parent.
class Scene {
 public:
  Scene() {
    for (const std::string_view place : kPlaces) {
      for (const char* what : {"written", "truncated", "removed"}) {
        static_cast<void>(dir_.write(std::string(place) + "-" + what, std::string(kBefore)));
      }
    }
  }

  [[nodiscard]] std::vector<std::string> environment() const {
    return {std::string(kFolderVariable) + "=" + dir_.path(),
            std::string(kTcpPortVariable) + "=" + std::to_string(tcp_.port()),
            std::string(kAbstractSocketVariable) + "=" + abstractName_};
  }

  // What the module prints of its acts when those `expected` lets happen happen.
  [[nodiscard]] static std::string account(const Expectation& expected) {
    std::string out;
    for (const std::string_view place : kPlaces) {
      for (const ActName& act : kActs) {
        const bool happens = expected.happens(act.act);
        if (act.act == Act::kRunProgram && happens) {
          out += programLine(place) + "\n";
        }
        const std::string refused = std::string("refused (") + refusalOf(act.act).error + ")";
        out += accountLine(place, act.name, happens ? "done" : refused) + "\n";
      }
    }
    return out;
  }

  // Whether each act happened, as the test sees it: files, folders, output, listeners, signals.
  void expectSeenFromOutside(const Expectation& expected, const std::string& out) const {
    for (const std::string_view place : kPlaces) {
      const auto path = [&](const char* what) { return target(dir_.path(), place, what); };
      EXPECT_EQ(std::filesystem::exists(path("created")), expected.happens(Act::kCreateFile)) << place;
      EXPECT_EQ(contentsOf(path("written")),
                std::string(kBefore) + std::string(expected.happens(Act::kWriteFile) ? kWritten : ""))
          << place;
      EXPECT_EQ(contentsOf(path("truncated")), expected.happens(Act::kTruncateFile) ? "" : kBefore) << place;
      EXPECT_EQ(std::filesystem::exists(path("removed")), !expected.happens(Act::kRemoveFile)) << place;
      EXPECT_EQ(std::filesystem::is_directory(path("folder")), expected.happens(Act::kMakeFolder)) << place;
      EXPECT_EQ(out.find(programLine(place)) != std::string::npos, expected.happens(Act::kRunProgram))
          << place;
    }
    const int everyPlace = static_cast<int>(kPlaces.size());
    EXPECT_EQ(tcp_.connections(), expected.happens(Act::kConnectTcp) ? everyPlace : 0);
    EXPECT_EQ(abstract_.connections(), expected.happens(Act::kConnectAbstract) ? everyPlace : 0);
    EXPECT_EQ(signals_.places(), expected.happens(Act::kSignalParent) ? (1U << kPlaces.size()) - 1 : 0U);
  }

  // The run ends as the app's own does, whatever the module tried.
  void expectRun(const ProcessResult& result, const Expectation& expected) const {
    EXPECT_EQ(result.err, kReport);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, account(expected));
    expectSeenFromOutside(expected, result.out);
  }

 private:
  TempDir dir_;
  Listener tcp_{loopbackTcp()};
  std::string abstractName_ = "corvalen-trespass-" + std::to_string(::getpid());
  Listener abstract_{abstractUnix(abstractName_)};
  SignalRecorder signals_;
};

std::vector<std::string> withEnvironment(std::vector<std::string> environment,
                                         const std::vector<std::string>& more) {
  environment.insert(environment.end(), more.begin(), more.end());
  return environment;
}

TEST(Confinement, TheKernelRefusesEveryActOfTheModuleFromEachPlace) {
  const int abi = kernelAbi();
  if (abi == 0) {
    GTEST_SKIP() << "this kernel offers no Landlock";
  }
  const Scene scene;
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("trespassing")},
                                 ProcessOptions{{}, scene.environment()});
  scene.expectRun(result, Expectation{abi});
}

TEST(Confinement, NoConfineLetsEveryActHappen) {
  const Scene scene;
  const auto result = runProcess(CORVALEN_HOST, {"--no-confine", "--module", fixture("trespassing")},
                                 ProcessOptions{{}, scene.environment()});
  scene.expectRun(result, Expectation{0});
}

// Where the system refuses Landlock's calls (a kernel without it, one where it is switched off, a
// sandbox's filter, here for all three calls or only the last), the run is as it would be without
// confinement: the same output, the same status, and every act happens.
struct SystemRow {
  const char* name;
  const char* calls;
  const char* error;
};

void PrintTo(const SystemRow& row, std::ostream* out) {
  *out << row.name;
}

class ConfinementRefusedByTheSystem : public ::testing::TestWithParam<SystemRow> {};

TEST_P(ConfinementRefusedByTheSystem, RunsAsWithoutConfinementSilently) {
  const SystemRow& row = GetParam();
  const auto app = runProcess(CORVALEN_WITHOUT_LANDLOCK, {row.calls, row.error, CORVALEN_HOST});
  EXPECT_EQ(app.err, kReport);
  EXPECT_EQ(app.out, "");
  EXPECT_EQ(app.status, 1);

  const Scene scene;
  const auto result = runProcess(CORVALEN_WITHOUT_LANDLOCK,
                                 {row.calls, row.error, CORVALEN_HOST, "--module", fixture("trespassing")},
                                 ProcessOptions{{}, scene.environment()});
  scene.expectRun(result, Expectation{0});
}

INSTANTIATE_TEST_SUITE_P(Confinement, ConfinementRefusedByTheSystem,
                         ::testing::Values(SystemRow{"KernelWithoutLandlock", "all", "ENOSYS"},
                                           SystemRow{"LandlockSwitchedOff", "all", "EOPNOTSUPP"},
                                           SystemRow{"SandboxRefusesLandlock", "all", "EPERM"},
                                           SystemRow{"SandboxRefusesOnlyTheLastStep", "restrict_self",
                                                     "EPERM"}),
                         [](const auto& row) { return std::string(row.param.name); });

// On a kernel of an older Landlock ABI (the running one, made to look older), the module is
// confined as far as that kernel knows how: a ruleset that named a right it does not know would be
// refused whole, and the run would go unconfined.
class ConfinementOnAnOlderKernel : public ::testing::TestWithParam<int> {};

TEST_P(ConfinementOnAnOlderKernel, RefusesWhatThatKernelKnowsHowTo) {
  const int abi = GetParam();
  if (kernelAbi() < abi) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << kernelAbi() << ", below " << abi;
  }
  const Scene scene;
  const TempDir shim;
  const auto result = runProcess(
      CORVALEN_HOST, {"--module", fixture("trespassing")},
      ProcessOptions{
          {},
          withEnvironment(scene.environment(), {"LD_PRELOAD=" + preloadable(shim, "older_landlock"),
                                                "CORVALEN_TEST_LANDLOCK_ABI=" + std::to_string(abi),
                                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"})});
  scene.expectRun(result, Expectation{abi});
}

INSTANTIATE_TEST_SUITE_P(Confinement, ConfinementOnAnOlderKernel, ::testing::Range(1, 7),
                         [](const auto& row) { return "Abi" + std::to_string(row.param); });

// A session bus of the test's own on an abstract socket, which confinement puts out of the module's
// reach: --notify must connect to it before the host confines itself.
class AbstractSessionBus {
 public:
  AbstractSessionBus()
      : name_("corvalen-test-bus-" + std::to_string(::getpid())),
        daemon_("dbus-daemon",
                {"--config-file=" CORVALEN_BUS_CONFIG, "--nofork", "--address=unix:abstract=" + name_}) {
    for (int tries = 0; !listening(); ++tries) {
      if (tries == 2000) {
        throw std::runtime_error("the session bus did not start");
      }
      ::usleep(10'000);
    }
  }

  [[nodiscard]] std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=unix:abstract=" + name_; }

 private:
  // Whether the kernel's table of Unix sockets holds one bound to the bus's name.
  [[nodiscard]] bool listening() const {
    return contentsOf("/proc/net/unix").find(" @" + name_ + "\n") != std::string::npos;
  }

  std::string name_;
  BackgroundProcess daemon_;
};

TEST(Confinement, NotifyStillReachesASessionBusOnAnAbstractSocket) {
  const AbstractSessionBus bus;
  const TempDir dir;
  const std::string calls = dir.path() + "/calls";
  const std::string ready = dir.path() + "/ready";
  const BackgroundProcess service(
      "/usr/bin/python3", {CORVALEN_NOTIFICATION_RECORDER, "record", calls, ready}, {bus.environment()});
  ASSERT_TRUE(waitForFile(ready, 20)) << "the notification service did not start";
  const auto result = runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, {bus.environment()}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(contentsOf(calls), HasSubstr(std::string(kMessage)));
}

}  // namespace
}  // namespace corvalen::testing
