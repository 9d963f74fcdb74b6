// The module runs confined by the kernel (Landlock, a system-call filter, and only the descriptors
// the host keeps): what the trespassing fixture tries from its constructor, its plug-in's
// registration and its main is refused, and seen from outside not to have happened; with
// --no-confine it all happens, where the system refuses a part of the confinement what only that
// part refuses happens, and the run is otherwise the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fanotify.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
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
#include <cstring>
#include <filesystem>
#include <map>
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
  bool leftWhereLandlockRefuses = false;  // what it makes stays, though Landlock refuses the open
};

constexpr int kNever = INT_MAX;

constexpr Refusal kRefusals[] = {
    {Act::kCreateFile, 1, "EACCES", nullptr},
    {Act::kWriteFile, 1, "EACCES", nullptr},
    {Act::kTruncateFile, 3, "EACCES", nullptr},
    {Act::kRemoveFile, 1, "EACCES", nullptr},
    {Act::kMakeFolder, 1, "EACCES", nullptr},
    // The program would run in a child, which the filter refuses first.
    {Act::kRunProgram, 1, "EACCES", "EPERM"},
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
    {Act::kSetStreamOwner, kNever, "", nullptr},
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
// the filter, the descriptors it was started with closed, and its terminal streams reopened as
// descriptions of its own.
struct Expectation {
  int landlockAbi = 0;
  bool filtered = false;
  bool descriptorsClosed = false;
  bool streamsOwned = false;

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

  // Whether what `act` makes is there after the run, though the act is refused.
  [[nodiscard]] bool leftThoughRefused(Act act) const {
    const Refusal& row = refusalOf(act);
    return row.leftWhereLandlockRefuses && !(filtered && row.filterError != nullptr) &&
           landlockAbi >= row.landlockSince;
  }
};

constexpr Expectation kUnconfined{};
constexpr Expectation kConfinedBy(int abi) {
  return Expectation{abi, true, true, true};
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
    bool operator==(const State&) const = default;
  };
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
       << ", policy " << state.policy << ", I/O priority " << state.ioPriority;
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
// with, the test itself as the host's parent, a victim process, another terminal with a line typed
// into it, and the keys and names of IPC objects. For a run as `user` (not root), the terminals
// and the victim are that user's, and the folder is open to everyone.
class Scene {
 public:
  explicit Scene(uid_t user = 0) : victim_(user) {
    if (user != 0) {
      terminal_.giveTo(user);
      other_.giveTo(user);
      openToEveryone();
    }
    other_.type(kTypedElsewhere);
    for (const std::string_view place : kPlaces) {
      const std::string leased = dir_.write(std::string(place) + "-leased", std::string(kBefore));
      ::chmod(leased.c_str(), 0644);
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
    unconfined_[Act::kSetDiscipline] = terminal_.disciplineOutcome();
    unconfined_[Act::kLoadBpf] = outcomeOf(closing(loadSocketFilter()));
    unconfined_[Act::kFanotify] =
        outcomeOf(closing(::syscall(SYS_fanotify_init, FAN_CLASS_CONTENT, O_RDONLY)));
    victimBefore_ = victim_.state();
    terminalBefore_ = terminal_.state();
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
            mark()};
  }

  // How the host is started: the environment above and `more`, the test's own description of the
  // terminal as its standard input, as a shell shares its own, and a socket as its fd 3.
  [[nodiscard]] ProcessOptions options(const std::vector<std::string>& more = {}) const {
    ProcessOptions options{{}, environment()};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    options.inputDescriptor = terminal_.descriptor();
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
    for (std::size_t index = 0; index < kPlaces.size(); ++index) {
      const std::string_view place = kPlaces.at(index);
      for (const ActName& act : kActs) {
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
      EXPECT_EQ(metadata.owner, happens(Act::kChangeOwner) ? kStrangerId : ::getuid()) << place;
      EXPECT_EQ(metadata.group, happens(Act::kChangeOwner) ? kStrangerId : ::getgid()) << place;
      EXPECT_EQ(metadata.modified, happens(Act::kChangeTimes) ? 0 : kMetadataTime) << place;
      EXPECT_EQ(metadata.hasAttribute, happens(Act::kSetAttribute)) << place;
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
    // Input pushed before another line discipline is taken is lost with the one it had.
    EXPECT_EQ(terminal_.input(), happens(Act::kSetDiscipline) ? "" : pushed);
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
    EXPECT_EQ(victim_.state(), state);
  }

  // The terminal has the state it had but what the acts that happened gave it; what the module set
  // on its own description of it leaves the test's as it was.
  void expectTerminalKept(const Expectation& expected) const {
    const auto happens = [&](Act act) { return this->happens(expected, act); };
    const auto onShared = [&](Act act) { return happens(act) && !expected.streamsOwned; };
    const Terminal::State before = terminalBefore_;
    const Terminal::State after = terminal_.state();
    EXPECT_EQ(after.echo, happens(Act::kSetModes) || before.echo);
    EXPECT_EQ(after.rows, happens(Act::kSetWindowSize) ? kWindowRows : before.rows);
    EXPECT_EQ(after.columns, happens(Act::kSetWindowSize) ? kWindowColumns : before.columns);
    EXPECT_EQ(after.discipline, happens(Act::kSetDiscipline) ? kDiscipline : before.discipline);
    EXPECT_EQ(after.exclusive, happens(Act::kTakeExclusive) ? 1 : before.exclusive);
    EXPECT_EQ(after.flags, onShared(Act::kSetStreamFlags) ? O_NONBLOCK | O_ASYNC : before.flags);
    EXPECT_EQ(after.owner, onShared(Act::kSetStreamOwner) ? ::getpid() : before.owner);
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
  Victim victim_;
  int ipcBase_ = nextIpcBase();
  Victim::State victimBefore_;
  Terminal::State terminalBefore_;
  SocketPair held_;
  SignalRecorder signals_;
  std::map<Act, std::string> unconfined_;

  // The mark in the environment that the processes a run starts inherit.
  [[nodiscard]] std::string mark() const {
    return std::string(kRunMarkVariable) + "=" + std::to_string(::getpid()) + "-" + std::to_string(ipcBase_);
  }

  static constexpr std::string_view kTypedElsewhere = "a password\n";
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

  const Scene scene;
  const auto result =
      runProcess(CORVALEN_CONFINEMENT_REFUSED,
                 {row.calls, row.error, CORVALEN_HOST, "--module", fixture("trespassing")}, scene.options());
  scene.expectRun(result, Expectation{row.landlockRefused ? 0 : kernelAbi(), !row.filterRefused, true, true});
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
