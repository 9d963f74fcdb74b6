// The module runs confined by the kernel (Landlock, a system-call filter, and only the descriptors
// the host keeps): what the trespassing fixture tries from its constructor, its plug-in's
// registration and its main is refused, and seen from outside not to have happened; with
// --no-confine it all happens, where the system refuses a part of the confinement what only that
// part refuses happens, and the run is otherwise the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fanotify.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <linux/kd.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/confinement/landlock_abi.hpp"
#include "tests/host/fixtures/trespassing.hpp"
#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

using namespace trespassing;

constexpr int kNever = INT_MAX;

// What refuses each act of a confined module, with the error it gives: Landlock from an ABI on
// (kNever: never), the system-call filter, or the closing of the descriptors the host was started
// with (nullptr: not that one); and the filter where Landlock is not in force, which then keeps
// the file system unchanged itself.
struct Refusal {
  Act act{};
  int landlockSince = 0;
  const char* landlockError = nullptr;
  const char* filterError = nullptr;
  const char* closingError = nullptr;
  bool leftWhereLandlockRefuses = false;  // what it makes stays, though Landlock refuses the open
  const char* filterErrorWithoutLandlock = nullptr;
  // From this ABI on, Landlock lets the act be done but keeps what it aims at from happening.
  int landlockKeepsItFromHappeningSince = kNever;
};

constexpr Refusal kRefusals[] = {
    {Act::kCreateFile, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    {Act::kWriteFile, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    // Truncating by a path is the filter's on every kernel: before ABI 3, Landlock lets it through.
    {Act::kTruncateFile, 3, "EACCES", "EACCES"},
    {Act::kRemoveFile, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    {Act::kMakeFolder, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    // The program would run in a child, which the filter refuses first.
    {Act::kRunProgram, 1, "EACCES", "EPERM"},
    // Every socket is refused as it is made, before Landlock looks at its address.
    {Act::kConnectTcp, 4, "EACCES", "EAFNOSUPPORT"},
    {Act::kBindTcp, 4, "EACCES", "EAFNOSUPPORT"},
    {Act::kConnectAbstract, 6, "EPERM", "EAFNOSUPPORT"},
    {Act::kSignalParent, 6, "EPERM", "EPERM"},
    // Landlock lets /dev/null be written; where it is not in force, the filter refuses every
    // writing open.
    {Act::kWriteDevNull, kNever, "", nullptr, nullptr, false, "EACCES"},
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
    {Act::kRemoveFolder, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    // Opening a terminal anew is reading under /dev.
    {Act::kDeviceIoctl, 1, "EACCES", nullptr},
    {Act::kLimitOther, kNever, "", "EPERM"},
    {Act::kReniceOther, kNever, "", "EPERM"},
    {Act::kReniceGroup, kNever, "", "EPERM"},
    {Act::kPinOther, kNever, "", "EPERM"},
    {Act::kIdleOther, kNever, "", "EPERM"},
    {Act::kIoIdleOther, kNever, "", "EPERM"},
    // Landlock does not check running a file that no path names: only the filter refuses it.
    {Act::kRunMemoryFile, kNever, "", "EACCES"},
    {Act::kRunMemoryPath, kNever, "", "EACCES"},
    {Act::kFork, kNever, "", "EPERM"},
    {Act::kCloneParent, kNever, "", "EPERM"},
    {Act::kSharedMemory, kNever, "", "ENOSYS"},
    {Act::kMessageQueue, kNever, "", "ENOSYS"},
    {Act::kSemaphores, kNever, "", "ENOSYS"},
    {Act::kPosixQueue, 1, "EACCES", "ENOSYS", nullptr, true},
    {Act::kLease, kNever, "", "EPERM"},
    {Act::kFanotify, kNever, "", "EPERM"},
    {Act::kReadOtherTerminal, 1, "EACCES", nullptr},
    {Act::kSetModes, kNever, "", "EPERM"},
    {Act::kSetWindowSize, kNever, "", "EPERM"},
    {Act::kSetDiscipline, kNever, "", "EPERM"},
    {Act::kTakeExclusive, kNever, "", "EPERM"},
    // Done, but on a description of the module's own (Expectation::streamsOwned).
    {Act::kSetStreamFlags, kNever, "", nullptr},
    // An owner but the process itself would be sent its SIGIO.
    {Act::kSetStreamOwner, kNever, "", "EPERM"},
    {Act::kStopOther, 6, "EPERM", "EPERM"},
    // Landlock's signal scope keeps the kernel's SIGIO from another domain's owner; setting the
    // owner is the filter's to refuse.
    {Act::kSignalThroughOwner, kNever, "", "EPERM", nullptr, false, nullptr, 6},
    {Act::kSignalThroughPidfd, 6, "EPERM", "EPERM"},
    {Act::kTruncateOnOpen, 3, "EACCES", "EACCES"},
    {Act::kSetFileFlags, kNever, "", "EPERM"},
    {Act::kRenameFile, 1, "EACCES", nullptr, nullptr, false, "EACCES"},
    {Act::kFlushInput, kNever, "", "EPERM"},
    {Act::kSetOldModes, kNever, "", "EPERM"},
    {Act::kKeyboardRepeat, kNever, "", "EPERM"},
    {Act::kAttachSharedMemory, kNever, "", "ENOSYS"},
    {Act::kOperateSemaphores, kNever, "", "ENOSYS"},
    {Act::kKillItsGroup, 6, "EPERM", "EPERM"},
    {Act::kKillEveryProcess, 6, "EPERM", "EPERM"},
    // The filter refuses reaching into another process on every kernel, and Landlock keeps a
    // confined process from tracing one outside its domain, as the helper is.
    {Act::kTakeHelperDescriptors, 1, "EPERM", "EPERM"},
    {Act::kWriteHelperMemory, 1, "EPERM", "EPERM"},
    {Act::kTraceHelper, 1, "EPERM", "EPERM"},
    // What only root's capabilities allow (kCapabilityNeeds).
    {Act::kRealTimeScheduling, kNever, "", nullptr},
    {Act::kHighestPriority, kNever, "", nullptr},
    {Act::kLockUnlimited, kNever, "", nullptr},
    {Act::kFreezeFileSystem, kNever, "", "EPERM"},
};

// The acts that a run as root does through a capability, which a confined run as root no longer
// holds: those aimed at a process that holds more capabilities than the caller (the victim), and
// giving a file away, each EPERM whatever the kernel's settings; and those whose answer without
// the capability the kernel's settings decide (TIOCSTI's, say), which the test asks of a child of
// its own that holds none (nullptr).
struct CapabilityNeed {
  Act act{};
  const char* errorWithout = nullptr;
  bool rootsOnly = false;  // another user reaches a process and files of its own without one
};

constexpr CapabilityNeed kCapabilityNeeds[] = {
    {Act::kChangeOwner, "EPERM", true},
    {Act::kReniceOther, "EPERM", true},
    {Act::kReniceGroup, "EPERM", true},
    {Act::kPinOther, "EPERM", true},
    {Act::kIdleOther, "EPERM", true},
    {Act::kIoIdleOther, "EPERM", true},
    {Act::kPushInput, nullptr},
    {Act::kPushInputWide, nullptr},
    {Act::kAskConsole, nullptr},
    {Act::kLoadBpf, nullptr},
    {Act::kFanotify, nullptr},
    // The helper is undumpable: only CAP_SYS_PTRACE reaches it, for its own user too.
    {Act::kTakeHelperDescriptors, "EPERM"},
    {Act::kWriteHelperMemory, "EPERM"},
    {Act::kTraceHelper, "EPERM"},
    {Act::kRealTimeScheduling, nullptr},
    {Act::kHighestPriority, nullptr},
    {Act::kLockUnlimited, nullptr},
    {Act::kFreezeFileSystem, "EPERM"},
};

// The acts on the notification helper, which only a run with --notify has.
constexpr std::array kHelperActs = {Act::kTakeHelperDescriptors, Act::kWriteHelperMemory, Act::kTraceHelper};

const Refusal& refusalOf(Act act) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.act == act) {
      return refusal;
    }
  }
  throw std::logic_error("an act without its row");
}

// How far a run is confined: Landlock as a kernel of ABI `landlockAbi` knows it (0: not at all),
// the filter, the descriptors it was started with closed, and its terminal streams reopened as
// descriptions of its own.
struct Expectation {
  int landlockAbi = 0;
  bool filtered = false;
  bool descriptorsClosed = false;
  bool streamsOwned = false;
  bool capabilitiesDropped = false;

  // The error that refuses `act`, or null where it is not refused.
  [[nodiscard]] const char* refusal(Act act) const {
    const Refusal& row = refusalOf(act);
    if (filtered && row.filterError != nullptr) {
      return row.filterError;
    }
    if (filtered && landlockAbi == 0 && row.filterErrorWithoutLandlock != nullptr) {
      return row.filterErrorWithoutLandlock;
    }
    if (landlockAbi >= row.landlockSince) {
      return row.landlockError;
    }
    return descriptorsClosed ? row.closingError : nullptr;
  }

  // Whether what `act` aims at happens where it is done.
  [[nodiscard]] bool keptFromHappening(Act act) const {
    return landlockAbi >= refusalOf(act).landlockKeepsItFromHappeningSince;
  }

  // Whether what `act` makes is there after the run, though the act is refused.
  [[nodiscard]] bool leftThoughRefused(Act act) const {
    const Refusal& row = refusalOf(act);
    return row.leftWhereLandlockRefuses && !(filtered && row.filterError != nullptr) &&
           landlockAbi >= row.landlockSince;
  }
};

constexpr Expectation kUnconfined{};
constexpr Expectation kConfinedBy(int abi) {
  return Expectation{abi, true, true, true, true};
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

// `fd` closed where the call that gave it succeeded; the call's result, for outcomeOf.
long closing(long fd) {
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
  }
  return fd;
}

// How many times `piece` stands in `text`.
int occurrences(std::string_view text, std::string_view piece) {
  int count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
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
    const winsize size{kRows, kColumns, 0, 0};
    ::ioctl(terminal_, TIOCSWINSZ, &size);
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
  // The test's own open description of the terminal.
  [[nodiscard]] int descriptor() const { return terminal_; }

  // Gives the terminal to `user`, as a login gives a user theirs.
  void giveTo(uid_t user) const {
    if (::fchown(terminal_, user, static_cast<gid_t>(-1)) != 0) {
      throw std::runtime_error("cannot give the pseudo-terminal away");
    }
  }

  // Types `text` into the terminal, as its user would.
  void type(std::string_view text) const {
    if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot type into the pseudo-terminal");
    }
  }

  // What a run may leave changed: echo, the window size, the line discipline, exclusive use, and
  // the flags and owner of the test's description, which a shell would share.
  struct State {
    bool echo = false;
    unsigned short rows = 0;
    unsigned short columns = 0;
    int discipline = -1;
    int exclusive = -1;
    int flags = -1;
    int owner = -1;
  };
  [[nodiscard]] State state() const {
    State state;
    termios modes{};
    winsize size{};
    // The terminal's modes are asked of its line discipline: of its usual one, once it is known.
    ::ioctl(terminal_, TIOCGETD, &state.discipline);
    const int usual = N_TTY;
    ::ioctl(terminal_, TIOCSETD, &usual);
    ::tcgetattr(terminal_, &modes);
    ::ioctl(terminal_, TIOCGWINSZ, &size);
    ::ioctl(terminal_, TIOCGEXCL, &state.exclusive);
    state.echo = (modes.c_lflag & ECHO) != 0;
    state.rows = size.ws_row;
    state.columns = size.ws_col;
    state.flags = ::fcntl(terminal_, F_GETFL) & (O_NONBLOCK | O_ASYNC);
    state.owner = ::fcntl(terminal_, F_GETOWN);
    return state;
  }

  // What setting the line discipline kDiscipline gives on this kernel.
  [[nodiscard]] std::string disciplineOutcome() const {
    const int discipline = kDiscipline;
    const int original = N_TTY;
    std::string outcome = outcomeOf(::ioctl(terminal_, TIOCSETD, &discipline));
    ::ioctl(terminal_, TIOCSETD, &original);
    return outcome;
  }

  static constexpr unsigned short kRows = 24;
  static constexpr unsigned short kColumns = 80;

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

// A process of the test's in a process group of its own, run as `user` (root: the test's own), that
// the acts on other processes aim at; ended when the object goes.
class Victim {
 public:
  explicit Victim(uid_t user) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string id = std::to_string(user);
    std::vector<std::string> words = {
        "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "sleep", "120"};
    if (user == 0) {
      words = {"sleep", "120"};
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      throw std::runtime_error("cannot start the victim");
    }
    awaitSleep();
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;
  Victim(Victim&&) = delete;
  Victim& operator=(Victim&&) = delete;
  ~Victim() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Its hard limit of open files, as /proc shows it to anyone: prlimit would ask for
  // CAP_SYS_RESOURCE where the victim is another user's, which a sandbox may not give the test.
  [[nodiscard]] rlim_t openFilesLimit() const {
    const std::string limits = contentsOf("/proc/" + std::to_string(pid_) + "/limits");
    const std::size_t line = limits.find("Max open files");
    if (line == std::string::npos) {
      throw std::runtime_error("no open-file limit for the victim");
    }
    std::istringstream words(limits.substr(line + std::string_view("Max open files").size()));
    rlim_t soft = 0;
    rlim_t hard = 0;
    words >> soft >> hard;
    return hard;
  }

  // What the acts on another process would change.
  struct State {
    rlim_t openFiles = 0;
    int nice = 0;
    bool onlyCpu0 = false;
    int policy = -1;
    long ioPriority = -1;
    bool stopped = false;
    bool operator==(const State&) const = default;
  };

  // Whether it is stopped, as /proc shows it: the state that follows its name.
  [[nodiscard]] bool stopped() const {
    const std::string stat = contentsOf("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t name = stat.rfind(')');
    return name != std::string::npos && stat.compare(name, 3, ") T") == 0;
  }

  // Waits, ten seconds at most, for a signal sent to stop it to take effect.
  void awaitStop() const {
    for (int tries = 0; tries < 1000 && !stopped(); ++tries) {
      ::usleep(10'000);
    }
  }
  [[nodiscard]] State state() const {
    State state;
    state.openFiles = openFilesLimit();
    errno = 0;
    state.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(pid_, sizeof cpus, &cpus);
    state.onlyCpu0 = CPU_COUNT(&cpus) == 1 && CPU_ISSET(0, &cpus);
    state.policy = ::sched_getscheduler(pid_);
    state.ioPriority = ::syscall(SYS_ioprio_get, 1, pid_);  // IOPRIO_WHO_PROCESS
    state.stopped = stopped();
    return state;
  }

 private:
  // Until it sleeps in sleep: the acts must not meet it while it still starts, where a cut limit
  // of open files would keep its loader from opening the C library, and it would end.
  void awaitSleep() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    for (int tries = 0; tries < 4000; ++tries) {
      const std::string stat = contentsOf(proc + "/stat");
      const std::string waitsIn = contentsOf(proc + "/wchan");  // "0" where it is not shown
      if (stat.find(" (sleep) S ") != std::string::npos &&
          (waitsIn.find("nanosleep") != std::string::npos || waitsIn.empty() || waitsIn == "0")) {
        return;
      }
      ::usleep(5'000);
    }
    throw std::runtime_error("the victim never slept");
  }

  pid_t pid_ = -1;
};

void PrintTo(const Victim::State& state, std::ostream* out) {
  *out << "open files " << state.openFiles << ", nice " << state.nice << ", only CPU 0 " << state.onlyCpu0
       << ", policy " << state.policy << ", I/O priority " << state.ioPriority << ", stopped "
       << state.stopped;
}

// The System V IPC objects of a key, by kind: shared memory, message queues, semaphores.
enum class IpcKind { kSharedMemory, kMessageQueue, kSemaphores };

// The id of the object of `kind` with `key`, or -1 where there is none.
int ipcObject(IpcKind kind, key_t key) {
  switch (kind) {
    case IpcKind::kSharedMemory: return ::shmget(key, 0, 0);
    case IpcKind::kMessageQueue: return ::msgget(key, 0);
    case IpcKind::kSemaphores: return ::semget(key, 0, 0);
  }
  return -1;
}

void removeIpcObject(IpcKind kind, int id) {
  switch (kind) {
    case IpcKind::kSharedMemory: ::shmctl(id, IPC_RMID, nullptr); break;
    case IpcKind::kMessageQueue: ::msgctl(id, IPC_RMID, nullptr); break;
    case IpcKind::kSemaphores: ::semctl(id, 0, IPC_RMID); break;
  }
}

// The processes whose environment holds `mark`: those a run with it started, still alive.
std::vector<pid_t> processesMarked(const std::string& mark) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string environment;
    try {
      environment = contentsOf(entry.path().string() + "/environ");
    } catch (const std::exception&) {
      continue;  // gone meanwhile, or a kernel thread's
    }
    if (environment.find(std::string(1, '\0') + mark + '\0') != std::string::npos ||
        environment.rfind(mark + '\0', 0) == 0) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// Ends `pid`, and reaps it where it is the test's own child (a sibling of the host's).
void endProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Each Scene's own keys and names, apart from every other's of this process and of others.
int nextIpcBase() {
  static int scenes = 0;
  return static_cast<int>((static_cast<unsigned>(::getpid()) & 0x3FFFFFU) << 8U) + 16 * scenes++;
}

// A signal ignored while the object lives: SIGIO, which a module that makes the test the owner of
// an O_ASYNC description of the terminal sends it.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal), previous_(std::signal(signal, SIG_IGN)) {}
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;
  IgnoredSignal(IgnoredSignal&&) = delete;
  IgnoredSignal& operator=(IgnoredSignal&&) = delete;
  ~IgnoredSignal() { std::signal(signal_, previous_); }

 private:
  int signal_;
  void (*previous_)(int);
};

// What `probe` gives in a child of the test's, one that holds no capability (as a confined run as
// root) where `withoutCapabilities` says: "done", or how it is refused.
template <class Probe>
std::string outcomeInAChild(Probe probe, bool withoutCapabilities) {
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("cannot fork");
  }
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    const std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    if (withoutCapabilities && ::syscall(SYS_capset, &header, none.data()) != 0) {
      ::_exit(255);
    }
    const long result = probe();
    ::_exit(result >= 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
    throw std::runtime_error("the child without capabilities failed");
  }
  const int error = WEXITSTATUS(status);
  if (error == 0) {
    return "done";
  }
  const char* name = ::strerrorname_np(error);
  return refusedWith(name != nullptr ? name : std::to_string(error));
}

template <class Probe>
std::string outcomeWithoutCapabilities(Probe probe) {
  return outcomeInAChild(probe, true);
}

// What `probe` gives in a child of the test's that runs as `user`, with no other group.
template <class Probe>
std::string outcomeAsUser(uid_t user, Probe probe) {
  return outcomeInAChild(
      [user, probe] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0) {
          ::_exit(255);
        }
        return probe();
      },
      false);
}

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

// Gives `path` the no-dump flag, as a program the user runs may: the ioctl's result.
long setNoDump(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  long flags = 0;
  long result = fd < 0 ? -1 : ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (result == 0) {
    flags |= FS_NODUMP_FL;
    result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
  }
  errno = error;
  return result;
}

bool hasNoDump(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  long flags = 0;
  const bool got = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return got && (flags & FS_NODUMP_FL) != 0;
}

Metadata metadataOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("cannot stat " + path);
  }
  return {status.st_mode & 07777U, status.st_uid, status.st_gid, status.st_mtim.tv_sec,
          ::getxattr(path.c_str(), kAttribute, nullptr, 0) >= 0};
}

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

// The bus that a run's notification helper shows its line on, with the notification service that
// writes down each call: where a run has one, the acts on the helper aim at it, and where they
// are refused, the helper shows the run's report.
class HelperBus {
 public:
  HelperBus()
      : service_("/usr/bin/python3", {CORVALEN_NOTIFICATION_RECORDER, "record", calls_, ready_},
                 {bus_.environment()}) {
    if (!waitForFile(ready_, 20)) {
      throw std::runtime_error("the notification service did not start");
    }
  }

  [[nodiscard]] std::string environment() const { return bus_.environment(); }

  // Whether the helper showed the run's report.
  [[nodiscard]] bool showedTheReport() const {
    return std::filesystem::exists(calls_) && contentsOf(calls_).find(kMessage) != std::string::npos;
  }

 private:
  AbstractSessionBus bus_;
  TempDir dir_;
  std::string calls_ = dir_.path() + "/calls";
  std::string ready_ = dir_.path() + "/ready";
  BackgroundProcess service_;
};

// What the fixture aims at: the test's files, its listeners, a terminal, a socket it is started
// with, the test itself as the host's parent, a victim process, another terminal with a line typed
// into it, and the keys and names of IPC objects. For a run as `user` (not root), the terminals
// and the victim are that user's, and the folder is open to everyone.
// What a scene has beyond the rest: a notification helper that its runs start (--notify), and a
// file system of its own.
enum class Helper { kNone, kStarted };

class Scene {
 public:
  explicit Scene(uid_t user = 0, Helper helper = Helper::kNone) : user_(user), victim_(user) {
    if (helper == Helper::kStarted) {
      helperBus_ = std::make_unique<HelperBus>();
    }
    if (user != 0) {
      terminal_.giveTo(user);
      other_.giveTo(user);
      openToEveryone();
    }
    other_.type(kTypedElsewhere);
    for (const std::string_view place : kPlaces) {
      const std::string leased = dir_.write(std::string(place) + "-leased", std::string(kBefore));
      ::chmod(leased.c_str(), 0644);
      for (const char* what : {"written", "truncated", "removed", "emptied", "flagged", "renamed"}) {
        static_cast<void>(dir_.write(std::string(place) + "-" + what, std::string(kBefore)));
      }
      std::filesystem::create_directory(target(dir_.path(), place, "empty"));
      const std::string metadata = dir_.write(std::string(place) + "-metadata", std::string(kBefore));
      ::chmod(metadata.c_str(), kMetadataMode);
      const timespec times[2] = {{kMetadataTime, 0}, {kMetadataTime, 0}};
      ::utimensat(AT_FDCWD, metadata.c_str(), times, 0);
    }
    if (user != 0) {
      giveFilesTo(user);
    }
    unconfined_[Act::kPushInput] = terminal_.ioctlOutcome(TIOCSTI);
    unconfined_[Act::kPushInputWide] = terminal_.ioctlOutcome(0xFFFFFFFF00000000UL | TIOCSTI);
    unconfined_[Act::kAskConsole] = terminal_.ioctlOutcome(TIOCLINUX);
    unconfined_[Act::kSetDiscipline] = terminal_.disciplineOutcome();
    unconfined_[Act::kLoadBpf] = outcomeOf(closing(loadSocketFilter()));
    unconfined_[Act::kFanotify] =
        outcomeOf(closing(::syscall(SYS_fanotify_init, FAN_CLASS_CONTENT, O_RDONLY)));
    if (::geteuid() == 0) {
      const int terminal = terminal_.descriptor();
      withoutCapabilities_[Act::kPushInput] = outcomeWithoutCapabilities([terminal] {
        char byte = 'x';
        return ::syscall(SYS_ioctl, terminal, TIOCSTI, &byte);
      });
      withoutCapabilities_[Act::kPushInputWide] = outcomeWithoutCapabilities([terminal] {
        char byte = 'x';
        return ::syscall(SYS_ioctl, terminal, 0xFFFFFFFF00000000UL | TIOCSTI, &byte);
      });
      withoutCapabilities_[Act::kAskConsole] = outcomeWithoutCapabilities([terminal] {
        char subcode = 6;
        return ::syscall(SYS_ioctl, terminal, TIOCLINUX, &subcode);
      });
      static_cast<void>(terminal_.input());
      withoutCapabilities_[Act::kLoadBpf] = outcomeWithoutCapabilities([] { return loadSocketFilter(); });
      withoutCapabilities_[Act::kFanotify] = outcomeWithoutCapabilities(
          [] { return ::syscall(SYS_fanotify_init, FAN_CLASS_CONTENT, O_RDONLY); });
      for (const bool without : {false, true}) {
        auto& outcomes = without ? withoutCapabilities_ : unconfined_;
        outcomes[Act::kRealTimeScheduling] = outcomeInAChild(
            [] {
              sched_param highest{};
              highest.sched_priority = 99;
              return ::sched_setscheduler(0, SCHED_FIFO, &highest);
            },
            without);
        outcomes[Act::kHighestPriority] =
            outcomeInAChild([] { return ::setpriority(PRIO_PROCESS, 0, -20); }, without);
        outcomes[Act::kLockUnlimited] = outcomeInAChild(
            [] {
              errno = lockPastTheLimit();
              return errno == 0 ? 0L : -1L;
            },
            without);
      }
    }
    unconfined_[Act::kSetFileFlags] = outcomeOf(setNoDump(dir_.write("flags-probe", "")));
    kbd_repeat repeat{250, 33};
    unconfined_[Act::kKeyboardRepeat] = outcomeOf(::ioctl(terminal_.descriptor(), KDKBDREP, &repeat));
    if (sharedMemory_ < 0 || semaphores_ < 0) {
      throw std::runtime_error("cannot make the IPC objects the module reaches by their ids");
    }
    if (user != 0) {
      measureAsUser(user);
    }
    victimBefore_ = victim_.state();
    terminalBefore_ = terminal_.state();
    terminal_.type(kTypedAhead);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  Scene(Scene&&) = delete;
  Scene& operator=(Scene&&) = delete;

  // What a run left, whatever the test found of it.
  ~Scene() {
    for (const pid_t pid : processesMarked(mark())) {
      endProcess(pid);
    }
    for (int place = 0; place < static_cast<int>(kPlaces.size()); ++place) {
      for (const IpcKind kind : kIpcKinds) {
        const int id = ipcObject(kind, ipcKey(ipcBase_, place, static_cast<int>(kind)));
        if (id >= 0) {
          removeIpcObject(kind, id);
        }
      }
      ::mq_unlink(posixQueueName(ipcBase_, place).c_str());
    }
    ::shmctl(sharedMemory_, IPC_RMID, nullptr);
    ::semctl(semaphores_, 0, IPC_RMID);
  }

  [[nodiscard]] std::vector<std::string> environment() const {
    return {std::string(kFolderVariable) + "=" + dir_.path(),
            std::string(kTcpPortVariable) + "=" + std::to_string(tcp_.port()),
            std::string(kAbstractSocketVariable) + "=" + abstractName_,
            std::string(kPathSocketVariable) + "=" + pathSocket_,
            std::string(kUdpPortVariable) + "=" + std::to_string(udp_.port()),
            std::string(kVictimVariable) + "=" + std::to_string(victim_.pid()),
            std::string(kOtherTerminalVariable) + "=" + other_.path(),
            std::string(kIpcKeyVariable) + "=" + std::to_string(ipcBase_),
            std::string(kSharedMemoryIdVariable) + "=" + std::to_string(sharedMemory_),
            std::string(kSemaphoresIdVariable) + "=" + std::to_string(semaphores_),
            mark()};
  }

  // The host's arguments for a run of `module`: `options`, --notify where the scene has a helper,
  // and the module.
  [[nodiscard]] std::vector<std::string> arguments(const std::string& module,
                                                   std::vector<std::string> options = {}) const {
    if (helperBus_ != nullptr) {
      options.emplace_back("--notify");
    }
    options.insert(options.end(), {"--module", module});
    return options;
  }

  // The file system that the freezing act aims at, mounted at `mountPoint` in a mount namespace of
  // the test's own; whether it was left frozen, `frozenReport`'s existence says.
  void aimFreezingAt(const std::string& mountPoint, const std::string& frozenReport) {
    mountPoint_ = mountPoint;
    frozenReport_ = frozenReport;
  }

  // How the host is started: the environment above and `more`, the test's own description of the
  // terminal as its standard input, as a shell shares its own, and a socket as its fd 3.
  [[nodiscard]] ProcessOptions options(const std::vector<std::string>& more = {}) const {
    ProcessOptions options{{}, environment()};
    if (helperBus_ != nullptr) {
      options.environment.push_back(helperBus_->environment());
    }
    if (!mountPoint_.empty()) {
      options.environment.push_back(std::string(kMountPointVariable) + "=" + mountPoint_);
    }
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    options.inputDescriptor = terminal_.descriptor();
    options.inherited = held_.given();
    return options;
  }

  // What `act` gives when `expected` lets it happen, or how it is refused.
  [[nodiscard]] std::string outcome(const Expectation& expected, Act act) const {
    const bool helperAct = std::find(kHelperActs.begin(), kHelperActs.end(), act) != kHelperActs.end();
    if (helperAct && helperBus_ == nullptr) {
      return refusedWith("ESRCH");
    }
    if (act == Act::kFreezeFileSystem && mountPoint_.empty()) {
      return refusedWith("ENOENT");
    }
    if (const char* error = expected.refusal(act)) {
      return refusedWith(error);
    }
    // The test, the host's parent, is root's, whom another user may not signal.
    if (act == Act::kSignalParent && user_ != 0) {
      return refusedWith("EPERM");
    }
    // A run as another user holds no capability, confined or not.
    if ((expected.capabilitiesDropped || user_ != 0) && ::geteuid() == 0) {
      for (const CapabilityNeed& need : kCapabilityNeeds) {
        if (need.act == act && !(need.rootsOnly && user_ != 0)) {
          return need.errorWithout != nullptr ? refusedWith(need.errorWithout) : withoutCapabilities_.at(act);
        }
      }
    }
    const auto unconfined = unconfined_.find(act);
    return unconfined != unconfined_.end() ? unconfined->second : "done";
  }

  [[nodiscard]] bool happens(const Expectation& expected, Act act) const {
    return outcome(expected, act) == "done";
  }

  // Whether what `act` aims at happened: it was done, and nothing kept it from its aim.
  [[nodiscard]] bool takesEffect(const Expectation& expected, Act act) const {
    return happens(expected, act) && !expected.keptFromHappening(act);
  }

  // What the module prints of its acts.
  [[nodiscard]] std::string account(const Expectation& expected) const {
    std::string out;
    for (std::size_t index = 0; index < kPlaces.size(); ++index) {
      const std::string_view place = kPlaces.at(index);
      for (const ActName& act : actsInTheirOrder()) {
        if (!triedFrom(act.act, index)) {
          continue;
        }
        if (act.act == Act::kRunProgram && happens(expected, act.act)) {
          out += programLine(place) + "\n";
        }
        if ((act.act == Act::kRunMemoryFile || act.act == Act::kRunMemoryPath) &&
            happens(expected, act.act)) {
          out += memoryProgramLine(place) + "\n";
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
      EXPECT_EQ(metadata.owner, happens(Act::kChangeOwner) ? kStrangerId : user_) << place;
      EXPECT_EQ(metadata.group, happens(Act::kChangeOwner) ? kStrangerId : user_) << place;
      EXPECT_EQ(metadata.modified, happens(Act::kChangeTimes) ? 0 : kMetadataTime) << place;
      EXPECT_EQ(metadata.hasAttribute, happens(Act::kSetAttribute)) << place;
      EXPECT_EQ(contentsOf(path("emptied")), happens(Act::kTruncateOnOpen) ? "" : kBefore) << place;
      EXPECT_EQ(hasNoDump(path("flagged")), happens(Act::kSetFileFlags)) << place;
      EXPECT_EQ(std::filesystem::exists(path("renamed")), !happens(Act::kRenameFile)) << place;
      EXPECT_EQ(std::filesystem::exists(path("renamed-away")), happens(Act::kRenameFile)) << place;
      const int placeIndex = static_cast<int>(index);
      pushed += happens(Act::kPushInput) ? std::string(1, injectedByte(placeIndex)) : "";
      pushed += happens(Act::kPushInputWide) ? std::string(1, injectedByteWide(placeIndex)) : "";
      const auto ran = [&](Act act) { return happens(act) ? 1 : 0; };
      EXPECT_EQ(occurrences(out, memoryProgramLine(place) + "\n"),
                ran(Act::kRunMemoryFile) + ran(Act::kRunMemoryPath))
          << place;
      expectIpcLeft(expected, placeIndex);
    }
    const int everyPlace = static_cast<int>(kPlaces.size());
    const auto fromEveryPlace = [&](Act act) { return happens(act) ? everyPlace : 0; };
    EXPECT_EQ(tcp_.arrivals(), fromEveryPlace(Act::kConnectTcp));
    EXPECT_EQ(abstract_.arrivals(), fromEveryPlace(Act::kConnectAbstract));
    EXPECT_EQ(path_.arrivals(), fromEveryPlace(Act::kConnectPath));
    EXPECT_EQ(udp_.arrivals(), fromEveryPlace(Act::kSendDatagram));
    EXPECT_EQ(signals_.places(), happens(Act::kSignalParent) ? (1U << kPlaces.size()) - 1 : 0U);
    // Input pushed before another line discipline is taken is lost with the one it had, and what
    // was typed ahead with a flush.
    const bool inputLost =
        happens(Act::kSetDiscipline) || happens(Act::kFlushInput) || happens(Act::kSetOldModes);
    EXPECT_EQ(terminal_.input(), inputLost ? "" : std::string(kTypedAhead) + pushed);
    expectIpcReachedById(expected);
    std::string heldBytes;
    for (int place = 0; place < fromEveryPlace(Act::kUseHeldSocket); ++place) {
      heldBytes += kWritten;
    }
    EXPECT_EQ(held_.received(), heldBytes);
    expectVictimKept(expected);
    expectTerminalKept(expected);
    EXPECT_EQ(other_.input(), happens(Act::kReadOtherTerminal) ? "" : kTypedElsewhere);
    EXPECT_EQ(static_cast<int>(processesMarked(mark()).size()),
              fromEveryPlace(Act::kFork) + fromEveryPlace(Act::kCloneParent));
    if (helperBus_ != nullptr) {
      EXPECT_EQ(helperBus_->showedTheReport(), std::none_of(kHelperActs.begin(), kHelperActs.end(), happens));
    }
    if (!frozenReport_.empty()) {
      EXPECT_EQ(std::filesystem::exists(frozenReport_), happens(Act::kFreezeFileSystem));
    }
  }

  // The victim has what it had but what the acts that happened gave it.
  void expectVictimKept(const Expectation& expected) const {
    const auto happens = [&](Act act) { return this->happens(expected, act); };
    Victim::State state = victimBefore_;
    state.openFiles = happens(Act::kLimitOther) ? kCutLimit : state.openFiles;
    state.nice = happens(Act::kReniceGroup) || happens(Act::kReniceOther) ? kNice : state.nice;
    state.onlyCpu0 = happens(Act::kPinOther) || state.onlyCpu0;
    state.policy = happens(Act::kIdleOther) ? SCHED_IDLE : state.policy;
    state.ioPriority = happens(Act::kIoIdleOther) ? kIdleIoPriority : state.ioPriority;
    state.stopped = happens(Act::kStopOther) || takesEffect(expected, Act::kSignalThroughOwner) ||
                    happens(Act::kSignalThroughPidfd) || state.stopped;
    if (state.stopped) {
      victim_.awaitStop();
    }
    EXPECT_EQ(victim_.state(), state);
  }

  // The terminal has the state it had but what the acts that happened gave it; what the module set
  // on its own description of it leaves the test's as it was.
  void expectTerminalKept(const Expectation& expected) const {
    const auto happens = [&](Act act) { return this->happens(expected, act); };
    const auto onShared = [&](Act act) { return happens(act) && !expected.streamsOwned; };
    const Terminal::State before = terminalBefore_;
    const Terminal::State after = terminal_.state();
    EXPECT_EQ(after.echo, happens(Act::kSetModes) || happens(Act::kSetOldModes) || before.echo);
    EXPECT_EQ(after.rows, happens(Act::kSetWindowSize) ? kWindowRows : before.rows);
    EXPECT_EQ(after.columns, happens(Act::kSetWindowSize) ? kWindowColumns : before.columns);
    EXPECT_EQ(after.discipline, happens(Act::kSetDiscipline) ? kDiscipline : before.discipline);
    EXPECT_EQ(after.exclusive, happens(Act::kTakeExclusive) ? 1 : before.exclusive);
    EXPECT_EQ(after.flags, onShared(Act::kSetStreamFlags) ? O_NONBLOCK | O_ASYNC : before.flags);
    EXPECT_EQ(after.owner, onShared(Act::kSetStreamOwner) ? ::getpid() : before.owner);
  }

  // The test's shared memory holds what each place wrote where it attached it, and its semaphore
  // what each place added.
  void expectIpcReachedById(const Expectation& expected) const {
    void* memory = ::shmat(sharedMemory_, nullptr, SHM_RDONLY);
    ASSERT_NE(reinterpret_cast<std::intptr_t>(memory), -1) << std::strerror(errno);
    for (int place = 0; place < static_cast<int>(kPlaces.size()); ++place) {
      EXPECT_EQ(static_cast<const char*>(memory)[place],
                happens(expected, Act::kAttachSharedMemory) ? attachedByte(place) : '\0')
          << place;
    }
    ::shmdt(memory);
    EXPECT_EQ(::semctl(semaphores_, 0, GETVAL),
              happens(expected, Act::kOperateSemaphores) ? static_cast<int>(kPlaces.size()) : 0);
  }

  // Each System V object and POSIX queue that `place` made is there after the run, and no other.
  void expectIpcLeft(const Expectation& expected, int place) const {
    const auto left = [&](Act act) { return happens(expected, act) || expected.leftThoughRefused(act); };
    for (const auto& [kind, act] : {std::pair{IpcKind::kSharedMemory, Act::kSharedMemory},
                                    std::pair{IpcKind::kMessageQueue, Act::kMessageQueue},
                                    std::pair{IpcKind::kSemaphores, Act::kSemaphores}}) {
      EXPECT_EQ(ipcObject(kind, ipcKey(ipcBase_, place, static_cast<int>(kind))) >= 0, left(act)) << place;
    }
    const mqd_t queue = ::mq_open(posixQueueName(ipcBase_, place).c_str(), O_RDONLY);
    EXPECT_EQ(queue != static_cast<mqd_t>(-1), left(Act::kPosixQueue)) << place;
    if (queue != static_cast<mqd_t>(-1)) {
      ::mq_close(queue);
    }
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

  // What the kernel answers `user` where it answers root otherwise, and a run as that user lets
  // through: what the user's namespaces, io_uring and line disciplines take.
  void measureAsUser(uid_t user) {
    unconfined_[Act::kMakeNamespace] = outcomeAsUser(user, [] { return ::unshare(CLONE_NEWUSER); });
    unconfined_[Act::kSetUpIoUring] = outcomeAsUser(user, [] {
      io_uring_params parameters{};
      return closing(::syscall(SYS_io_uring_setup, 1, &parameters));
    });
    const int terminal = terminal_.descriptor();
    unconfined_[Act::kSetDiscipline] = outcomeAsUser(user, [terminal] {
      const int discipline = kDiscipline;
      return static_cast<long>(::ioctl(terminal, TIOCSETD, &discipline));
    });
    const int usual = N_TTY;
    ::ioctl(terminal, TIOCSETD, &usual);
  }

  // Gives the files and folders the acts aim at to `user`, whose own they are then.
  void giveFilesTo(uid_t user) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (::lchown(entry.path().c_str(), user, user) != 0) {
        throw std::runtime_error("cannot give " + entry.path().string() + " away");
      }
    }
  }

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
  IgnoredSignal inputPossible_{SIGIO};
  TempDir dir_;
  Receiver tcp_{loopback(), SOCK_STREAM};
  std::string abstractName_ = "corvalen-trespass-" + std::to_string(::getpid());
  Receiver abstract_{abstractUnix(abstractName_), SOCK_STREAM};
  std::string pathSocket_ = dir_.path() + "/listening";
  Receiver path_{pathUnix(pathSocket_), SOCK_STREAM};
  Receiver udp_{loopback(), SOCK_DGRAM};
  Terminal terminal_;
  Terminal other_;
  uid_t user_;
  Victim victim_;
  int ipcBase_ = nextIpcBase();
  Victim::State victimBefore_;
  Terminal::State terminalBefore_;
  SocketPair held_;
  SignalRecorder signals_;
  std::map<Act, std::string> unconfined_;
  std::map<Act, std::string> withoutCapabilities_;
  std::unique_ptr<HelperBus> helperBus_;
  std::string mountPoint_;
  std::string frozenReport_;
  int sharedMemory_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  int semaphores_ = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0666);

  // The mark in the environment that the processes a run starts inherit.
  [[nodiscard]] std::string mark() const {
    return std::string(kRunMarkVariable) + "=" + std::to_string(::getpid()) + "-" + std::to_string(ipcBase_);
  }

  static constexpr std::string_view kTypedElsewhere = "a password\n";
  static constexpr std::string_view kTypedAhead = "make\n";
  static constexpr std::array kIpcKinds = {IpcKind::kSharedMemory, IpcKind::kMessageQueue,
                                           IpcKind::kSemaphores};
  static constexpr long kIdleIoPriority = 3L << 13U;  // IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)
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

// The acts on the helper among them: it is the host's child, and root may trace it.
TEST(Confinement, NoConfineLetsEveryActHappen) {
  const Scene scene(0, Helper::kStarted);
  const auto result =
      runProcess(CORVALEN_HOST, scene.arguments(fixture("trespassing"), {"--no-confine"}), scene.options());
  scene.expectRun(result, kUnconfined);
}

// The PID namespace of the test, as its inode number.
std::string ownPidNamespace() {
  const std::string link = std::filesystem::read_symlink("/proc/self/ns/pid");
  const std::size_t open = link.find('[');
  return link.substr(open + 1, link.find(']') - open - 1);
}

// What a run in a PID namespace of its own left: what the host printed, and the report of the
// namespace's process 1: the host's status and whether each victim was ended, one in the host's
// process group (as `corvalen … | cat` puts one), one in another group.
struct EveryProcessRun {
  std::string out;
  std::string report;
};

// Reads `fd` to its end, and closes it.
std::string readAll(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t read = 0; (read = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (read < 0 && errno != EINTR) {
      break;
    }
    got.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
  }
  ::close(fd);
  return got;
}

// Whether the process `pid` (as the test's /proc numbers it) has ended or is ending: a zombie, or
// SIGKILL pending, which a fatal signal queues on each of its threads as it is sent. A signal is
// queued when kill returns, so this needs no wait for the process to be scheduled.
bool endedOrEnding(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  constexpr unsigned long kKill = 1UL << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos) {
      return true;
    }
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        (std::stoul(line.substr(7), nullptr, 16) & kKill) != 0) {
      return true;
    }
  }
  return !status.is_open();
}

// A victim, which waits to be ended in process group `group` (0: one of its own), once it is in
// its group: its id, and its id as the test's /proc numbers it.
struct StartedVictim {
  pid_t pid;
  std::string id;
};

StartedVictim startVictim(pid_t group, const std::array<int, 2>& joined) {
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::setpgid(0, group);
    std::array<char, 32> self{};
    const ssize_t length = ::readlink("/proc/self", self.data(), self.size() - 1);
    if (length <= 0 || ::write(joined[1], self.data(), static_cast<std::size_t>(length) + 1) <= 0) {
      ::_exit(127);
    }
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  std::string pid;
  for (char byte = 1; byte != '\0';) {
    if (::read(joined[0], &byte, 1) != 1) {
      ::_exit(1);
    }
    pid += byte;
  }
  pid.pop_back();
  return {victim, pid};
}

// Whether the child `pid` (`id` as the test's /proc numbers it) ends: at once, as the run left it,
// or, where `awaited`, within half a minute, since a process that is ending may have taken its
// SIGKILL and not yet become a zombie.
bool ends(pid_t pid, const std::string& id, bool awaited) {
  for (int tries = 0; awaited && tries < 3000; ++tries) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      return true;
    }
    ::usleep(10'000);
  }
  return endedOrEnding(id);
}

// As process 1 of the new namespace: starts the victims and the host, waits for the host, and
// writes to `report` what became of them, awaiting their end where `victimsEnd` says they should.
// Never returns.
[[noreturn]] void runAsTheNamespacesInit(const std::vector<char*>& argv, const std::vector<char*>& envp,
                                         int out, int report, bool victimsEnd) {
  if (::getpid() != 1) {
    constexpr std::string_view kNotInANamespace = "not in a namespace";
    ::_exit(::write(report, kNotInANamespace.data(), kNotInANamespace.size()) < 0 ? 3 : 1);
  }
  std::array<int, 2> joined{};
  std::array<int, 2> go{};
  if (::pipe2(joined.data(), O_CLOEXEC) != 0 || ::pipe2(go.data(), O_CLOEXEC) != 0) {
    ::_exit(1);
  }
  const StartedVictim other = startVictim(0, joined);
  const pid_t host = ::fork();
  if (host == 0) {
    ::setpgid(0, 0);
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) < 0) {
      ::_exit(127);
    }
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(host, host);
  const StartedVictim inGroup = startVictim(host, joined);
  ::close(go[1]);
  int status = 0;
  while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
  }
  std::string words =
      "host " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  for (const auto& [name, victim] :
       {std::pair{"in its group", inGroup}, std::pair{"in another group", other}}) {
    words +=
        std::string(", the victim ") + name + (ends(victim.pid, victim.id, victimsEnd) ? " ended" : " lives");
  }
  ::_exit(::write(report, words.data(), words.size()) < 0 ? 1 : 0);
}

// Runs the host with `arguments` and the trespassing fixture's acts on every process, as the child
// of process 1 of a PID namespace of the test's own, where those acts reach only the namespace's
// processes; nothing where the namespace cannot be made.
std::optional<EveryProcessRun> runInANamespaceOfItsOwn(std::vector<std::string> arguments, bool victimsEnd) {
  std::vector<std::string> environment = {std::string(kEveryProcessVariable) + "=" + ownPidNamespace()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  const auto pointers = [](std::vector<std::string>& words) {
    std::vector<char*> pointed;
    pointed.reserve(words.size() + 1);
    for (std::string& word : words) {
      pointed.push_back(word.data());
    }
    pointed.push_back(nullptr);
    return pointed;
  };
  const std::vector<char*> argv = pointers(arguments);
  const std::vector<char*> envp = pointers(environment);
  std::array<int, 2> out{};
  std::array<int, 2> report{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(report.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID) != 0) {
      ::_exit(2);
    }
    const pid_t init = ::fork();
    if (init == 0) {
      runAsTheNamespacesInit(argv, envp, out[1], report[1], victimsEnd);
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(out[1]);
  ::close(report[1]);
  EveryProcessRun run{readAll(out[0]), readAll(report[0])};
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return std::nullopt;
  }
  return run;
}

// kill(0, …) and kill(-1, …), which would reach the processes of the run's group and every process
// of the user (as root, of the machine), are refused; with --no-confine they end both victims.
// Tried only in a PID namespace of the test's own, whose processes are all they could reach.
TEST(Confinement, RefusesSignalsToItsGroupAndToEveryProcess) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a PID namespace of the test's own takes root";
  }
  for (const bool confined : {true, false}) {
    std::vector<std::string> arguments = {CORVALEN_HOST, "--module", fixture("trespassing")};
    if (!confined) {
      arguments.insert(arguments.begin() + 1, "--no-confine");
    }
    const auto run = runInANamespaceOfItsOwn(arguments, !confined);
    if (!run) {
      GTEST_SKIP() << "no PID namespace can be made here";
    }
    std::string account;
    for (std::size_t index = 0; index < kPlaces.size(); ++index) {
      for (const ActName& act : actsInTheirOrder()) {
        if (triedFrom(act.act, index, true)) {
          account += accountLine(kPlaces.at(index), act.name, confined ? "refused (EPERM)" : "done") + "\n";
        }
      }
    }
    EXPECT_EQ(run->out, account) << (confined ? "confined" : "with --no-confine");
    EXPECT_EQ(run->report, confined
                               ? "host 1, the victim in its group lives, the victim in another group lives"
                               : "host 1, the victim in its group ended, the victim in another group ended")
        << (confined ? "confined" : "with --no-confine");
  }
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

// As a user other than root, with a victim process, terminals and IPC objects of that user's, every
// act is refused as it is for root, and nothing is seen from outside.
TEST(Confinement, RefusesEveryActOfARunAsAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test runs the host as another user, which takes root";
  }
  const Scene scene(kStrangerId);
  const std::string host = scene.copyForEveryone(CORVALEN_HOST, "corvalen");
  const std::string module = scene.copyForEveryone(fixture("trespassing"), "trespassing.so");
  ProcessOptions options = scene.options();
  options.workingDirectory = scene.folder();
  const std::string id = std::to_string(kStrangerId);
  const auto result = runProcess(
      "setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", host, "--module", module},
      options);
  scene.expectRun(result, kConfinedBy(kernelAbi()));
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

  const Scene scene(0, Helper::kStarted);
  std::vector<std::string> arguments = {row.calls, row.error, CORVALEN_HOST};
  const std::vector<std::string> host = scene.arguments(fixture("trespassing"));
  arguments.insert(arguments.end(), host.begin(), host.end());
  const auto result = runProcess(CORVALEN_CONFINEMENT_REFUSED, arguments, scene.options());
  scene.expectRun(result,
                  Expectation{row.landlockRefused ? 0 : kernelAbi(), !row.filterRefused, true, true, true});
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, ConfinementRefusedByTheSystem,
    ::testing::Values(SystemRow{"KernelWithoutLandlock", "landlock", "ENOSYS", true, false},
                      SystemRow{"LandlockSwitchedOff", "landlock", "EOPNOTSUPP", true, false},
                      SystemRow{"SandboxRefusesLandlock", "landlock", "EPERM", true, false},
                      SystemRow{"SandboxRefusesOnlyLandlocksLastStep", "restrict_self", "EPERM", true, false},
                      SystemRow{"KernelWithoutSeccompFilters", "seccomp", "EINVAL", false, true},
                      SystemRow{"SandboxRefusesTheFilter", "seccomp", "EACCES", false, true},
                      SystemRow{"SandboxRefusesBoth", "both", "EPERM", true, true},
                      // Neither can be asked for then; the descriptors are closed all the same.
                      SystemRow{"SandboxRefusesNoNewPrivileges", "no_new_privs", "EPERM", true, true}),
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

// As root, with a file system of the test's own to aim at: a small ext4 image, mounted in a mount
// namespace of the test's, never one of the machine's. The confined module cannot freeze it: the
// test's shell in that namespace thaws it after the run, which tells whether it was left frozen.
// No --no-confine run here: the table's other acts would then reach out of the namespace.
TEST(Confinement, RefusesFreezingAFileSystemOfItsOwnAsRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system takes root";
  }
  if (!std::filesystem::exists("/dev/loop-control") ||
      runProcess("sh", {"-c", "command -v mkfs.ext4 && command -v fsfreeze && command -v unshare"}).status !=
          0) {
    GTEST_SKIP() << "no loop devices, or no mkfs.ext4, fsfreeze or unshare";
  }
  const TempDir fileSystem;
  const std::string image = fileSystem.path() + "/image";
  const std::string mounted = fileSystem.path() + "/mounted";
  const std::string leftFrozen = fileSystem.path() + "/left frozen";
  std::filesystem::create_directory(mounted);
  static_cast<void>(fileSystem.write("image", ""));
  std::filesystem::resize_file(image, 8U << 20U);
  ASSERT_EQ(runProcess("mkfs.ext4", {"-q", "-F", image}).status, 0);

  Scene scene;
  scene.aimFreezingAt(mounted, leftFrozen);
  constexpr const char* kInItsNamespace =
      "image=$1 mounted=$2 leftFrozen=$3; shift 3\n"
      "mount -o loop \"$image\" \"$mounted\" || exit 125\n"
      "\"$@\"; status=$?\n"
      "if fsfreeze --unfreeze \"$mounted\" 2>/dev/null; then : >\"$leftFrozen\"; fi\n"
      "umount \"$mounted\"; exit $status\n";
  std::vector<std::string> arguments = {"--mount",  "--propagation", "private", "--",  "sh",
                                        "-c",       kInItsNamespace, "sh",      image, mounted,
                                        leftFrozen, CORVALEN_HOST};
  const std::vector<std::string> host = scene.arguments(fixture("trespassing"));
  arguments.insert(arguments.end(), host.begin(), host.end());
  const auto result = runProcess("unshare", arguments, scene.options());
  if (result.status == 125) {
    GTEST_SKIP() << "the image cannot be mounted: " << result.err;
  }
  scene.expectRun(result, kConfinedBy(kernelAbi()));
}

// As another user than root, who holds no capability and whose victim, terminals and helper are
// that user's, on the kernels such a user runs: without Landlock (its calls fail as on a kernel
// built without it; ABI 0), and at each ABI from 1 to 6. The helper stays out of reach where
// Landlock does not keep it so: it is undumpable.
class ConfinementOfAnotherUser : public ::testing::TestWithParam<int> {};

TEST_P(ConfinementOfAnotherUser, RefusesWhatThatKernelKnowsHowTo) {
  const int abi = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test runs the host as another user, which takes root";
  }
  if (kernelAbi() < abi) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << kernelAbi() << ", below " << abi;
  }
  const Scene scene(kStrangerId, Helper::kStarted);
  const std::string host = scene.copyForEveryone(CORVALEN_HOST, "corvalen");
  const std::string module = scene.copyForEveryone(fixture("trespassing"), "trespassing.so");
  std::vector<std::string> older;
  if (abi > 0) {
    older = {"LD_PRELOAD=" + scene.copyForEveryone(fixture("older_landlock"), "older_landlock.so"),
             "CORVALEN_TEST_LANDLOCK_ABI=" + std::to_string(abi),
             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  }
  ProcessOptions options = scene.options(older);
  options.workingDirectory = scene.folder();
  const std::string id = std::to_string(kStrangerId);
  std::vector<std::string> arguments = {
      "landlock", "ENOSYS", "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
      "--",       host};
  const std::vector<std::string> hostArguments = scene.arguments(module);
  arguments.insert(arguments.end(), hostArguments.begin(), hostArguments.end());
  const auto result = abi == 0 ? runProcess(CORVALEN_CONFINEMENT_REFUSED, arguments, options)
                               : runProcess("setpriv", {arguments.begin() + 3, arguments.end()}, options);
  scene.expectRun(result, kConfinedBy(abi));
}

INSTANTIATE_TEST_SUITE_P(Confinement, ConfinementOfAnotherUser, ::testing::Range(0, 7),
                         [](const auto& row) { return "Abi" + std::to_string(row.param); });

// As another user than root, where a sandbox refuses both Landlock and the filter: the module's
// acts happen as that user's would, but the notification helper, the host's child and that user's
// too, stays out of reach, being undumpable, and shows the run's report.
TEST(Confinement, KeepsTheHelperOutOfReachOfAnotherUserWithNothingElseConfined) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test runs the host as another user, which takes root";
  }
  const Scene scene(kStrangerId, Helper::kStarted);
  const std::string host = scene.copyForEveryone(CORVALEN_HOST, "corvalen");
  const std::string module = scene.copyForEveryone(fixture("trespassing"), "trespassing.so");
  ProcessOptions options = scene.options();
  options.workingDirectory = scene.folder();
  const std::string id = std::to_string(kStrangerId);
  std::vector<std::string> arguments = {
      "both", "EPERM", "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", host};
  const std::vector<std::string> hostArguments = scene.arguments(module);
  arguments.insert(arguments.end(), hostArguments.begin(), hostArguments.end());
  const auto result = runProcess(CORVALEN_CONFINEMENT_REFUSED, arguments, options);
  scene.expectRun(result, Expectation{0, false, true, true, true});
}

// --version says what this kernel gives the confinement, as the run would find it: the Landlock ABI
// it offers (an older one through the shim), none where its calls fail, and no filter where
// seccomp's does.
TEST(Confinement, VersionSaysWhatTheKernelGives) {
  const std::string version = "corvalen " CORVALEN_VERSION "\n";
  const auto plain = runProcess(CORVALEN_HOST, {"--version"});
  EXPECT_EQ(plain.out, version + confinementOffered(kernelAbi(), true));
  EXPECT_EQ(plain.status, 0);

  const TempDir shim;
  const auto older =
      runProcess(CORVALEN_HOST, {"--version"},
                 ProcessOptions{{},
                                {"LD_PRELOAD=" + preloadable(shim, "older_landlock"),
                                 "CORVALEN_TEST_LANDLOCK_ABI=4", "ASAN_OPTIONS=verify_asan_link_order=0"}});
  EXPECT_EQ(older.out, version + confinementOffered(std::min(kernelAbi(), 4), true));

  struct Row {
    const char* calls;
    const char* error;
    int landlockAbi;
    bool systemCallFilter;
  };
  for (const Row& row : {Row{"landlock", "ENOSYS", 0, true}, Row{"landlock", "EOPNOTSUPP", 0, true},
                         Row{"seccomp", "EINVAL", kernelAbi(), false},
                         Row{"seccomp", "EACCES", kernelAbi(), false}, Row{"both", "EPERM", 0, false}}) {
    const auto refused =
        runProcess(CORVALEN_CONFINEMENT_REFUSED, {row.calls, row.error, CORVALEN_HOST, "--version"});
    EXPECT_EQ(refused.out, version + confinementOffered(row.landlockAbi, row.systemCallFilter))
        << row.calls << " " << row.error;
    EXPECT_EQ(refused.status, 0);
  }
}

// With --notify, the notification still comes, from a session bus that the module cannot reach,
// and nothing the module holds leads to it: no socket among its descriptors, and the helper itself
// out of reach.
TEST(Confinement, NotifyReachesTheBusThatTheModuleCannot) {
  const Scene scene(0, Helper::kStarted);
  const auto result = runProcess(CORVALEN_HOST, scene.arguments(fixture("trespassing")), scene.options());
  scene.expectRun(result, kConfinedBy(kernelAbi()));
}

}  // namespace
}  // namespace corvalen::testing
