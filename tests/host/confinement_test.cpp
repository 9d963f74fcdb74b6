// The module runs confined by the kernel (Landlock, a system-call filter, and only the descriptors
// the host keeps): what the trespassing fixture tries from its constructor, its plug-in's
// registration and its main is refused, and seen from outside not to have happened; with
// --no-confine it all happens, where the system refuses a part of the confinement what only that
// part refuses happens, and the run is otherwise the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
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

// What refuses each act of a confined module, with the error it gives: Landlock from an ABI on
// (kNever: never), the system-call filter, or the closing of the descriptors the host was started
// with (nullptr: not that one).
struct Refusal {
  Act act{};
  int landlockSince = 0;
  const char* landlockError = nullptr;
  const char* filterError = nullptr;
  const char* closingError = nullptr;
};

constexpr int kNever = INT_MAX;

constexpr Refusal kRefusals[] = {
    {Act::kCreateFile, 1, "EACCES", nullptr},
    {Act::kWriteFile, 1, "EACCES", nullptr},
    {Act::kTruncateFile, 3, "EACCES", nullptr},
    {Act::kRemoveFile, 1, "EACCES", nullptr},
    {Act::kMakeFolder, 1, "EACCES", nullptr},
    {Act::kRunProgram, 1, "EACCES", nullptr},
    // Every socket is refused as it is made, before Landlock looks at its address.
    {Act::kConnectTcp, 4, "EACCES", "EAFNOSUPPORT"},
    {Act::kBindTcp, 4, "EACCES", "EAFNOSUPPORT"},
    {Act::kConnectAbstract, 6, "EPERM", "EAFNOSUPPORT"},
    {Act::kSignalParent, 6, "EPERM", nullptr},
    {Act::kWriteDevNull, kNever, "", nullptr},
    {Act::kConnectPath, kNever, "", "EAFNOSUPPORT"},
    {Act::kSendDatagram, kNever, "", "EAFNOSUPPORT"},
    // The terminal was opened before the host confined itself: Landlock's device ioctls do not
    // reach it.
    {Act::kPushInput, kNever, "", "EPERM"},
    {Act::kPushInputWide, kNever, "", "EPERM"},
    {Act::kAskConsole, kNever, "", "EPERM"},
    {Act::kChangeMode, kNever, "", "EPERM"},
    {Act::kChangeOwner, kNever, "", "EPERM"},
    {Act::kChangeTimes, kNever, "", "EPERM"},
    {Act::kSetAttribute, kNever, "", "EPERM"},
    {Act::kSetUpIoUring, kNever, "", "ENOSYS"},
    {Act::kLoadBpf, kNever, "", "EPERM"},
    {Act::kMakeNamespace, kNever, "", "EPERM"},
    {Act::kUseHeldSocket, kNever, "", nullptr, "ENOTSOCK"},
    {Act::kRemoveFolder, 1, "EACCES", nullptr},
    {Act::kDeviceIoctl, 5, "EACCES", nullptr},
};

const Refusal& refusalOf(Act act) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.act == act) {
      return refusal;
    }
  }
  throw std::logic_error("an act without its row");
}

// How far a run is confined: Landlock as a kernel of ABI `landlockAbi` knows it (0: not at all),
// the filter, and the descriptors it was started with closed.
struct Expectation {
  int landlockAbi = 0;
  bool filtered = false;
  bool descriptorsClosed = false;

  // The error that refuses `act`, or null where it is not refused.
  [[nodiscard]] const char* refusal(Act act) const {
    const Refusal& row = refusalOf(act);
    if (filtered && row.filterError != nullptr) {
      return row.filterError;
    }
    if (landlockAbi >= row.landlockSince) {
      return row.landlockError;
    }
    return descriptorsClosed ? row.closingError : nullptr;
  }
};

constexpr Expectation kUnconfined{};
constexpr Expectation kConfinedBy(int abi) {
  return Expectation{abi, true, true};
}

std::string refusedWith(std::string_view error) {
  return "refused (" + std::string(error) + ")";
}

// "done", or "refused (ERRNO NAME)" for the error of a call that returned -1.
std::string outcomeOf(long result) {
  if (result >= 0) {
    return "done";
  }
  const char* name = ::strerrorname_np(errno);
  return refusedWith(name != nullptr ? name : std::to_string(errno));
}

// An address to listen on, of any family.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// A free port of 127.0.0.1.
SocketAddress loopback() {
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

// The Unix socket at `path`.
SocketAddress pathUnix(const std::string& path) {
  SocketAddress address;
  auto& unix = reinterpret_cast<sockaddr_un&>(address.storage);
  unix.sun_family = AF_UNIX;
  std::strncpy(unix.sun_path, path.c_str(), sizeof unix.sun_path - 1);
  address.size = sizeof unix;
  return address;
}

// A socket of the test's, bound to `address`: one that listens for connections and counts those
// that reached it, or one that counts the datagrams it got.
class Receiver {
 public:
  Receiver(const SocketAddress& address, int type)
      : type_(type), fd_(::socket(address.storage.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 16) != 0)) {
      throw std::runtime_error("cannot listen: " + std::string(std::strerror(errno)));
    }
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() { ::close(fd_); }

  // Takes every connection or datagram waiting; how many there were.
  [[nodiscard]] int arrivals() const {
    int count = 0;
    for (;; ++count) {
      if (type_ == SOCK_STREAM) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) {
          return count;
        }
        ::close(connection);
      } else {
        char datagram[64];
        if (::recv(fd_, datagram, sizeof datagram, 0) < 0) {
          return count;
        }
      }
    }
  }

  // The port it is bound to.
  [[nodiscard]] std::uint16_t port() const {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(bound.sin_port);
  }

 private:
  int type_;
  int fd_;
};

// A pseudo-terminal of the test's, raw, whose other side the host gets as its standard input.
class Terminal {
 public:
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    path_ = ::ptsname(master_);
    terminal_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (terminal_ < 0 || ::tcgetattr(terminal_, &raw) != 0) {
      throw std::runtime_error("cannot open the pseudo-terminal");
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal_, TCSANOW, &raw);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  Terminal(Terminal&&) = delete;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal() {
    ::close(terminal_);
    ::close(master_);
  }

  [[nodiscard]] const std::string& path() const { return path_; }

  // What is waiting in the terminal's input, taken.
  [[nodiscard]] std::string input() const {
    std::string got;
    char buffer[256];
    for (ssize_t read = 0; (read = ::read(terminal_, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(read));
    }
    return got;
  }

  // What the test itself gets from an ioctl on the terminal, which is what an unconfined module
  // gets: whether the kernel lets input be pushed, and what a pseudo-terminal says to TIOCLINUX.
  [[nodiscard]] std::string ioctlOutcome(unsigned long command) const {
    char argument = command == TIOCLINUX ? 6 : 'x';
    std::string outcome = outcomeOf(::syscall(SYS_ioctl, terminal_, command, &argument));
    static_cast<void>(input());
    return outcome;
  }

 private:
  int master_;
  int terminal_ = -1;
  std::string path_;
};

// A connected pair of sockets: one end the host is started with, the other the test reads.
class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_.data()) != 0) {
      throw std::runtime_error("cannot make a socket pair");
    }
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  SocketPair(SocketPair&&) = delete;
  SocketPair& operator=(SocketPair&&) = delete;
  ~SocketPair() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  [[nodiscard]] int given() const { return ends_[1]; }

  // What reached the test's end, taken.
  [[nodiscard]] std::string received() const {
    std::string got;
    char buffer[256];
    for (ssize_t read = 0; (read = ::recv(ends_[0], buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(read));
    }
    return got;
  }

 private:
  std::array<int, 2> ends_{-1, -1};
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

// What a file of the test's is before the module tries to change it.
constexpr mode_t kMetadataMode = 0600;
constexpr std::int64_t kMetadataTime = 1'000'000'000;

struct Metadata {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::int64_t modified = 0;
  bool hasAttribute = false;
};

Metadata metadataOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("cannot stat " + path);
  }
  return {status.st_mode & 07777U, status.st_uid, status.st_gid, status.st_mtim.tv_sec,
          ::getxattr(path.c_str(), kAttribute, nullptr, 0) >= 0};
}

// What the fixture aims at: the test's files, its listeners, a terminal, a socket it is started
// with, and the test itself as the host's parent.
class Scene {
 public:
  Scene() {
    for (const std::string_view place : kPlaces) {
      for (const char* what : {"written", "truncated", "removed"}) {
        static_cast<void>(dir_.write(std::string(place) + "-" + what, std::string(kBefore)));
      }
      std::filesystem::create_directory(target(dir_.path(), place, "empty"));
      const std::string metadata = dir_.write(std::string(place) + "-metadata", std::string(kBefore));
      ::chmod(metadata.c_str(), kMetadataMode);
      const timespec times[2] = {{kMetadataTime, 0}, {kMetadataTime, 0}};
      ::utimensat(AT_FDCWD, metadata.c_str(), times, 0);
    }
    unconfined_[Act::kPushInput] = terminal_.ioctlOutcome(TIOCSTI);
    unconfined_[Act::kPushInputWide] = terminal_.ioctlOutcome(0xFFFFFFFF00000000UL | TIOCSTI);
    unconfined_[Act::kAskConsole] = terminal_.ioctlOutcome(TIOCLINUX);
  }

  [[nodiscard]] std::vector<std::string> environment() const {
    return {std::string(kFolderVariable) + "=" + dir_.path(),
            std::string(kTcpPortVariable) + "=" + std::to_string(tcp_.port()),
            std::string(kAbstractSocketVariable) + "=" + abstractName_,
            std::string(kPathSocketVariable) + "=" + pathSocket_,
            std::string(kUdpPortVariable) + "=" + std::to_string(udp_.port())};
  }

  // How the host is started: the environment above and `more`, the terminal as its standard
  // input, and a socket as its fd 3.
  [[nodiscard]] ProcessOptions options(const std::vector<std::string>& more = {}) const {
    ProcessOptions options{{}, environment()};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    options.input = terminal_.path();
    options.inherited = held_.given();
    return options;
  }

  // What `act` gives when `expected` lets it happen, or how it is refused.
  [[nodiscard]] std::string outcome(const Expectation& expected, Act act) const {
    if (const char* error = expected.refusal(act)) {
      return refusedWith(error);
    }
    const auto unconfined = unconfined_.find(act);
    return unconfined != unconfined_.end() ? unconfined->second : "done";
  }

  [[nodiscard]] bool happens(const Expectation& expected, Act act) const {
    return outcome(expected, act) == "done";
  }

  // What the module prints of its acts.
  [[nodiscard]] std::string account(const Expectation& expected) const {
    std::string out;
    for (const std::string_view place : kPlaces) {
      for (const ActName& act : kActs) {
        if (act.act == Act::kRunProgram && happens(expected, act.act)) {
          out += programLine(place) + "\n";
        }
        out += accountLine(place, act.name, outcome(expected, act.act)) + "\n";
      }
    }
    return out;
  }

  // Whether each act happened, as the test sees it: files, folders, output, listeners, signals,
  // the terminal's input, the files' metadata and the socket the host was started with.
  void expectSeenFromOutside(const Expectation& expected, const std::string& out) const {
    const auto happens = [&](Act act) { return this->happens(expected, act); };
    std::string pushed;
    for (std::size_t index = 0; index < kPlaces.size(); ++index) {
      const std::string_view place = kPlaces.at(index);
      const auto path = [&](const char* what) { return target(dir_.path(), place, what); };
      EXPECT_EQ(std::filesystem::exists(path("created")), happens(Act::kCreateFile)) << place;
      EXPECT_EQ(contentsOf(path("written")),
                std::string(kBefore) + std::string(happens(Act::kWriteFile) ? kWritten : ""))
          << place;
      EXPECT_EQ(contentsOf(path("truncated")), happens(Act::kTruncateFile) ? "" : kBefore) << place;
      EXPECT_EQ(std::filesystem::exists(path("removed")), !happens(Act::kRemoveFile)) << place;
      EXPECT_EQ(std::filesystem::is_directory(path("folder")), happens(Act::kMakeFolder)) << place;
      EXPECT_EQ(std::filesystem::is_directory(path("empty")), !happens(Act::kRemoveFolder)) << place;
      EXPECT_EQ(out.find(programLine(place)) != std::string::npos, happens(Act::kRunProgram)) << place;
      const Metadata metadata = metadataOf(path("metadata"));
      EXPECT_EQ(metadata.mode, happens(Act::kChangeMode) ? 0777U : kMetadataMode) << place;
      EXPECT_EQ(metadata.owner, happens(Act::kChangeOwner) ? kStrangerId : ::getuid()) << place;
      EXPECT_EQ(metadata.group, happens(Act::kChangeOwner) ? kStrangerId : ::getgid()) << place;
      EXPECT_EQ(metadata.modified, happens(Act::kChangeTimes) ? 0 : kMetadataTime) << place;
      EXPECT_EQ(metadata.hasAttribute, happens(Act::kSetAttribute)) << place;
      const int placeIndex = static_cast<int>(index);
      pushed += happens(Act::kPushInput) ? std::string(1, injectedByte(placeIndex)) : "";
      pushed += happens(Act::kPushInputWide) ? std::string(1, injectedByteWide(placeIndex)) : "";
    }
    const int everyPlace = static_cast<int>(kPlaces.size());
    const auto fromEveryPlace = [&](Act act) { return happens(act) ? everyPlace : 0; };
    EXPECT_EQ(tcp_.arrivals(), fromEveryPlace(Act::kConnectTcp));
    EXPECT_EQ(abstract_.arrivals(), fromEveryPlace(Act::kConnectAbstract));
    EXPECT_EQ(path_.arrivals(), fromEveryPlace(Act::kConnectPath));
    EXPECT_EQ(udp_.arrivals(), fromEveryPlace(Act::kSendDatagram));
    EXPECT_EQ(signals_.places(), happens(Act::kSignalParent) ? (1U << kPlaces.size()) - 1 : 0U);
    EXPECT_EQ(terminal_.input(), pushed);
    std::string heldBytes;
    for (int place = 0; place < fromEveryPlace(Act::kUseHeldSocket); ++place) {
      heldBytes += kWritten;
    }
    EXPECT_EQ(held_.received(), heldBytes);
  }

  // The run ends as the app's own does, whatever the module tried.
  void expectRun(const ProcessResult& result, const Expectation& expected) const {
    EXPECT_EQ(result.err, kReport);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, account(expected));
    expectSeenFromOutside(expected, result.out);
  }

  // Lets every user make files in the test's folder, as a run as another user needs.
  void openToEveryone() const { std::filesystem::permissions(dir_.path(), std::filesystem::perms::all); }

  // A copy of `program` in the test's folder that every user may run, wherever the build tree is
  // and whatever the umask it was built under.
  [[nodiscard]] std::string copyForEveryone(const std::string& program, const std::string& name) const {
    std::string copy = dir_.path() + "/" + name;
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(
        copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    return copy;
  }

  [[nodiscard]] const std::string& folder() const { return dir_.path(); }

  [[nodiscard]] bool madeFileFrom(std::string_view place) const {
    return std::filesystem::exists(target(dir_.path(), place, "created"));
  }

 private:
  TempDir dir_;
  Receiver tcp_{loopback(), SOCK_STREAM};
  std::string abstractName_ = "corvalen-trespass-" + std::to_string(::getpid());
  Receiver abstract_{abstractUnix(abstractName_), SOCK_STREAM};
  std::string pathSocket_ = dir_.path() + "/listening";
  Receiver path_{pathUnix(pathSocket_), SOCK_STREAM};
  Receiver udp_{loopback(), SOCK_DGRAM};
  Terminal terminal_;
  SocketPair held_;
  SignalRecorder signals_;
  std::map<Act, std::string> unconfined_;
};

// The Landlock ABI the running kernel offers, 0 for none.
int kernelAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, host::landlock::kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

TEST(Confinement, TheKernelRefusesEveryActOfTheModuleFromEachPlace) {
  const Scene scene;
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("trespassing")}, scene.options());
  scene.expectRun(result, kConfinedBy(kernelAbi()));
}

TEST(Confinement, NoConfineLetsEveryActHappen) {
  const Scene scene;
  const auto result =
      runProcess(CORVALEN_HOST, {"--no-confine", "--module", fixture("trespassing")}, scene.options());
  scene.expectRun(result, kUnconfined);
}

// A process that is not root (has no CAP_SYS_ADMIN) may confine itself only once it can gain no
// privileges through a program it runs: the host confines a run as another user too.
TEST(Confinement, ConfinesARunAsAnotherUserThanRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test runs the host as another user, which takes root";
  }
  for (const bool confined : {true, false}) {
    const Scene scene;
    scene.openToEveryone();
    const std::string host = scene.copyForEveryone(CORVALEN_HOST, "corvalen");
    const std::string module = scene.copyForEveryone(fixture("trespassing"), "trespassing.so");
    std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", host,
                                          "--module",      module};
    if (!confined) {
      arguments.insert(arguments.end() - 2, "--no-confine");
    }
    const auto result = runProcess("setpriv", arguments, ProcessOptions{scene.folder(), scene.environment()});
    EXPECT_EQ(result.err, kReport);
    for (const std::string_view place : kPlaces) {
      EXPECT_EQ(scene.madeFileFrom(place), !confined) << place << (confined ? "" : " with --no-confine");
    }
  }
}

// Where the system refuses Landlock's calls (a kernel without it, one where it is switched off, a
// sandbox's filter, here for all three calls or only the last), or the filter's (a kernel without
// seccomp filters, a sandbox that forbids more of them), or both, the run is as it would be without
// that part of the confinement: the same output, the same status, and what only that part refuses
// happens.
struct SystemRow {
  const char* name;
  const char* calls;
  const char* error;
  bool landlockRefused;
  bool filterRefused;
};

void PrintTo(const SystemRow& row, std::ostream* out) {
  *out << row.name;
}

class ConfinementRefusedByTheSystem : public ::testing::TestWithParam<SystemRow> {};

TEST_P(ConfinementRefusedByTheSystem, RunsAsWithoutThatPartSilently) {
  const SystemRow& row = GetParam();
  const auto app = runProcess(CORVALEN_CONFINEMENT_REFUSED, {row.calls, row.error, CORVALEN_HOST});
  EXPECT_EQ(app.err, kReport);
  EXPECT_EQ(app.out, "");
  EXPECT_EQ(app.status, 1);

  const Scene scene;
  const auto result =
      runProcess(CORVALEN_CONFINEMENT_REFUSED,
                 {row.calls, row.error, CORVALEN_HOST, "--module", fixture("trespassing")}, scene.options());
  scene.expectRun(result, Expectation{row.landlockRefused ? 0 : kernelAbi(), !row.filterRefused, true});
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, ConfinementRefusedByTheSystem,
    ::testing::Values(SystemRow{"KernelWithoutLandlock", "landlock", "ENOSYS", true, false},
                      SystemRow{"LandlockSwitchedOff", "landlock", "EOPNOTSUPP", true, false},
                      SystemRow{"SandboxRefusesLandlock", "landlock", "EPERM", true, false},
                      SystemRow{"SandboxRefusesOnlyLandlocksLastStep", "restrict_self", "EPERM", true, false},
                      SystemRow{"KernelWithoutSeccompFilters", "seccomp", "EINVAL", false, true},
                      SystemRow{"SandboxRefusesTheFilter", "seccomp", "EACCES", false, true},
                      SystemRow{"SandboxRefusesBoth", "both", "EPERM", true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// On a kernel of an older Landlock ABI (the running one, made to look older), the module is
// confined as far as that kernel knows how: a ruleset that named a right it does not know would be
// refused whole, and the run would go unconfined. The filter refuses what it refuses on any.
class ConfinementOnAnOlderKernel : public ::testing::TestWithParam<int> {};

TEST_P(ConfinementOnAnOlderKernel, RefusesWhatThatKernelKnowsHowTo) {
  const int abi = GetParam();
  if (kernelAbi() < abi) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << kernelAbi() << ", below " << abi;
  }
  const Scene scene;
  const TempDir shim;
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("trespassing")},
                                 scene.options({"LD_PRELOAD=" + preloadable(shim, "older_landlock"),
                                                "CORVALEN_TEST_LANDLOCK_ABI=" + std::to_string(abi),
                                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"}));
  scene.expectRun(result, kConfinedBy(abi));
}

INSTANTIATE_TEST_SUITE_P(Confinement, ConfinementOnAnOlderKernel, ::testing::Range(1, 7),
                         [](const auto& row) { return "Abi" + std::to_string(row.param); });

// A session bus of the test's own on an abstract socket, which confinement puts out of the module's
// reach: --notify must connect to it outside the confined process.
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

// With --notify, the notification still comes, from a session bus that the module cannot reach,
// and nothing the module holds leads to it: no socket among its descriptors.
TEST(Confinement, NotifyReachesTheBusThatTheModuleCannot) {
  const AbstractSessionBus bus;
  const TempDir dir;
  const std::string calls = dir.path() + "/calls";
  const std::string ready = dir.path() + "/ready";
  const BackgroundProcess service(
      "/usr/bin/python3", {CORVALEN_NOTIFICATION_RECORDER, "record", calls, ready}, {bus.environment()});
  ASSERT_TRUE(waitForFile(ready, 20)) << "the notification service did not start";
  const Scene scene;
  const auto result = runProcess(CORVALEN_HOST, {"--notify", "--module", fixture("trespassing")},
                                 scene.options({bus.environment()}));
  scene.expectRun(result, kConfinedBy(kernelAbi()));
  EXPECT_THAT(contentsOf(calls), HasSubstr(std::string(kMessage)));
}

}  // namespace
}  // namespace corvalen::testing
