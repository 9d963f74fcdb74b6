#include "host/notification/notification_helper.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "host/notification/monotonic_clock.hpp"
#include "host/notification/sd_bus.hpp"
#include "platform/errors/one_line.hpp"

namespace corvalen::host {
namespace {

using std::chrono::microseconds;

// What the notification says besides the line, as Notify's arguments name them: the sending
// application, its icon and desktop entry (both the app's id), and the summary.
constexpr const char* kAppName = "corvalen";
constexpr const char* kAppId = "org.corvalen.Corvalen";
constexpr const char* kSummary = "corvalen could not start";

// A wait without an end of its own: the host's line comes when the run ends.
constexpr microseconds kNoDeadline = microseconds::max();

// The calls of sd-bus a notice makes, found in the library once it is loaded.
struct SdBusCalls {
  sd_bus_abi::New busNew = nullptr;
  sd_bus_abi::SetAddress setAddress = nullptr;
  sd_bus_abi::SetBusClient setBusClient = nullptr;
  sd_bus_abi::Start start = nullptr;
  sd_bus_abi::IsReady isReady = nullptr;
  sd_bus_abi::Process process = nullptr;
  sd_bus_abi::GetFd getFd = nullptr;
  sd_bus_abi::GetEvents getEvents = nullptr;
  sd_bus_abi::GetTimeout getTimeout = nullptr;
  sd_bus_abi::CallMethodAsync callMethodAsync = nullptr;
  sd_bus_abi::CloseUnref closeUnref = nullptr;
};

template <class Function>
bool find(void* library, const char* name, const char* version, Function& into) noexcept {
  into = reinterpret_cast<Function>(::dlvsym(library, name, version));
  return into != nullptr;
}

// False when the library or one of its calls is missing.
bool load(SdBusCalls& calls) noexcept {
  using namespace sd_bus_abi;
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  return library != nullptr && find(library, "sd_bus_new", kBaseVersion, calls.busNew) &&
         find(library, "sd_bus_set_address", kBaseVersion, calls.setAddress) &&
         find(library, "sd_bus_set_bus_client", kBaseVersion, calls.setBusClient) &&
         find(library, "sd_bus_start", kBaseVersion, calls.start) &&
         find(library, "sd_bus_is_ready", kIsReadyVersion, calls.isReady) &&
         find(library, "sd_bus_process", kBaseVersion, calls.process) &&
         find(library, "sd_bus_get_fd", kBaseVersion, calls.getFd) &&
         find(library, "sd_bus_get_events", kBaseVersion, calls.getEvents) &&
         find(library, "sd_bus_get_timeout", kBaseVersion, calls.getTimeout) &&
         find(library, "sd_bus_call_method_async", kBaseVersion, calls.callMethodAsync) &&
         find(library, "sd_bus_close_unref", kCloseUnrefVersion, calls.closeUnref);
}

// Whether D-Bus addresses may hold `c` as it is; every other byte is written %XX.
bool isAddressSafe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("-_/.*").find(c) != std::string_view::npos;
}

std::string addressEscaped(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    if (isAddressSafe(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.append({'%', kHex[byte >> 4U], kHex[byte & 0xFU]});
    }
  }
  return out;
}

// How much of `text`, cut short anywhere, holds whole UTF-8 sequences: all of it but a last
// sequence that its cut left without all its bytes.
std::size_t wholeSequences(std::string_view text) noexcept {
  const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && (byteAt(lead - 1) & 0xC0U) == 0x80U) {
    --lead;
  }
  if (lead == 0 || byteAt(lead - 1) < 0xC0U) {
    return text.size();  // the last sequence is ASCII, or no sequence of UTF-8 at all
  }
  --lead;
  const unsigned first = byteAt(lead);
  const std::size_t length = first >= 0xF0U ? 4 : first >= 0xE0U ? 3 : 2;
  return text.size() - lead >= length ? text.size() : lead;
}

// What poll() waits for, in milliseconds, rounded up so that a wait never ends before `until`.
int pollTimeout(microseconds until) noexcept {
  if (until == kNoDeadline) {
    return -1;
  }
  const microseconds left = until - monotonicNow();
  if (left.count() <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<microseconds::rep>((left.count() + 999) / 1000, INT_MAX));
}

// The host as the helper sees it: the line it hands over, read as it comes, and whether it still
// waits for the helper. The host holds the only read end of the pipe whose write end is `doneFd`,
// and the kernel reports that end as broken once the host has closed it or ended, however it
// ended: even where the host's death signal cannot reach the helper (Landlock scopes signals), the
// helper ends with it.
class Host {
 public:
  Host(int lineFd, int doneFd) noexcept : lineFd_(lineFd), doneFd_(doneFd) {}

  // Whether the whole line is in; an empty one where the host closed its pipe without one.
  [[nodiscard]] bool hasLine() const noexcept { return whole_; }
  [[nodiscard]] std::string_view line() const noexcept { return {buffer_.data(), length_}; }

  // Waits until `bus` (a descriptor, or -1) is ready for what it waits for, the line moves on or
  // `until` has come; false once the host has ended, or closed the line's pipe without a line.
  bool await(pollfd bus, microseconds until) noexcept;

 private:
  void readMore() noexcept;

  int lineFd_;
  int doneFd_;
  std::array<char, kLongestNoticeLine> buffer_{};
  std::size_t length_ = 0;
  bool whole_ = false;
  bool ended_ = false;
};

bool Host::await(pollfd bus, microseconds until) noexcept {
  // A read end whose writers are gone polls as hung up, and the write end of a pipe without a
  // reader as an error: neither needs an event asked for.
  std::array<pollfd, 3> watched{bus, pollfd{whole_ ? -1 : lineFd_, POLLIN, 0}, pollfd{doneFd_, 0, 0}};
  const int ready = ::poll(watched.data(), watched.size(), pollTimeout(until));
  if (ready < 0 && errno != EINTR) {
    return false;
  }
  if (watched[2].revents != 0) {
    ended_ = true;
  } else if (watched[1].revents != 0) {
    readMore();
  }
  return !ended_;
}

// Takes what the pipe holds, up to the line's break, the end of the pipe, or the longest a
// notice carries, cut then where no UTF-8 sequence is split.
void Host::readMore() noexcept {
  const ssize_t got = ::read(lineFd_, buffer_.data() + length_, buffer_.size() - length_);
  if (got < 0) {
    ended_ = errno != EINTR && errno != EAGAIN;
    return;
  }
  if (got == 0) {
    whole_ = true;
    ended_ = length_ == 0;
    return;
  }
  const std::string_view added(buffer_.data() + length_, static_cast<std::size_t>(got));
  length_ += added.size();
  if (const std::size_t end = added.find('\n'); end != std::string_view::npos) {
    length_ -= added.size() - end;
    whole_ = true;
  } else if (length_ == buffer_.size()) {
    length_ = wholeSequences(line());
    whole_ = true;
  }
}

// The helper's connection to the session bus, made within the budget, and what is left of it.
// Every wait for the bus watches the host too.
class SessionBus {
 public:
  explicit SessionBus(Host& host) noexcept : host_(host) {
    if (load(calls_) && !connect()) {
      disconnect();
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  SessionBus(SessionBus&&) = delete;
  SessionBus& operator=(SessionBus&&) = delete;
  ~SessionBus() { disconnect(); }

  [[nodiscard]] bool connected() const noexcept { return bus_ != nullptr; }
  void notify(std::string_view line) noexcept;

 private:
  bool connect() noexcept;
  bool awaitBus(microseconds deadline) noexcept;
  void disconnect() noexcept;

  Host& host_;
  SdBusCalls calls_;
  ::sd_bus* bus_ = nullptr;
  microseconds budget_ = kNoticeBudget;
};

// Connects to the session bus and waits until it has said hello, within the budget; a bus that
// accepts and then says nothing, or stops half way, costs no more than that. What connecting
// took is the call's no longer.
bool SessionBus::connect() noexcept {
  try {
    const std::string address =
        sessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
    if (address.empty() || calls_.busNew(&bus_) < 0 || calls_.setAddress(bus_, address.c_str()) < 0 ||
        calls_.setBusClient(bus_, 1) < 0 || calls_.start(bus_) < 0) {
      return false;
    }
  } catch (...) {
    return false;
  }
  const microseconds started = monotonicNow();
  const microseconds deadline = started + budget_;
  for (;;) {
    const int ready = calls_.isReady(bus_);
    if (ready != 0) {
      budget_ -= monotonicNow() - started;
      return ready > 0;
    }
    const int processed = calls_.process(bus_, nullptr);
    if (processed < 0) {
      return false;
    }
    if (processed == 0 && !awaitBus(deadline)) {
      return false;
    }
  }
}

// Waits, at most until `deadline`, for what sd-bus waits for: its socket, or a time of its own.
// False once the deadline has passed, or the host has ended.
bool SessionBus::awaitBus(microseconds deadline) noexcept {
  if (monotonicNow() >= deadline) {
    return false;
  }
  const int fd = calls_.getFd(bus_);
  const int events = calls_.getEvents(bus_);
  std::uint64_t busTime = 0;
  if (fd < 0 || events < 0 || calls_.getTimeout(bus_, &busTime) < 0) {
    return false;
  }
  const microseconds until =
      busTime < static_cast<std::uint64_t>(deadline.count()) ? microseconds(busTime) : deadline;
  return host_.await(pollfd{fd, static_cast<short>(events), 0}, until);
}

void SessionBus::disconnect() noexcept {
  if (bus_ != nullptr) {
    calls_.closeUnref(bus_);
    bus_ = nullptr;
  }
}

// Notes that the call has its answer, whatever it says.
int noteAnswer(::sd_bus_message* /*answer*/, void* answered, sd_bus_abi::Error* /*error*/) {
  *static_cast<bool*>(answered) = true;
  return 0;
}

// org.freedesktop.Notifications.Notify(app_name, replaces_id, app_icon, summary, body, actions,
// hints, expire_timeout), waiting for its answer for what is left of the budget, as long as the
// host waits. The line is shown as the host shows every line (errors::appendOneLine), so that
// whatever wrote it, it is one line that is valid UTF-8, which the bus would otherwise refuse.
// The bus is then closed without a flush, so that a peer that never reads cannot hold the helper.
void SessionBus::notify(std::string_view line) noexcept {
  if (bus_ == nullptr) {
    return;
  }
  const microseconds deadline = monotonicNow() + budget_;
  bool answered = false;
  try {
    std::string shown;
    errors::appendOneLine(shown, line);
    const std::string body = escapedForMarkup(shown);
    if (calls_.callMethodAsync(bus_, nullptr, "org.freedesktop.Notifications",
                               "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                               &noteAnswer, &answered, "susssasa{sv}i", kAppName, std::uint32_t{0}, kAppId,
                               kSummary, body.c_str(), 0, 1, "desktop-entry", "s", kAppId,
                               std::int32_t{-1}) < 0) {
      answered = true;  // nothing to wait for
    }
  } catch (...) {
    answered = true;  // memory ran out building the body: the line on standard error is all there is
  }
  while (!answered) {
    const int processed = calls_.process(bus_, nullptr);
    if (processed < 0 || (processed == 0 && !awaitBus(deadline))) {
      break;
    }
  }
  disconnect();
}

// The helper is the host's child and holds the session bus, and the kernel lets a process trace
// its own children and any process of its user that it may trace: so that the confined module,
// which runs in the host's process, can neither trace the helper, read or write its memory nor
// take its descriptors, the helper is undumpable, which leaves that to CAP_SYS_PTRACE alone. It is
// the helper's first step, before it holds anything worth taking.
void refuseTracing() noexcept {
  static_cast<void>(::syscall(SYS_prctl, PR_SET_DUMPABLE, 0L, 0L, 0L, 0L));
}

// The helper ends when the host does, which it outlives only within the time the host waits.
// Where the host's death signal reaches it, that is at once; elsewhere the helper sees the host
// end (Host::await).
bool endsWithParent(pid_t parent) noexcept {
  return ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) == 0 && ::syscall(SYS_getppid) == parent;
}

// The helper writes nothing and reads nothing but its pipe: its standard streams, which it shares
// with the host, are /dev/null from here on, so that it holds no terminal or pipe of the user's.
void quietStandardStreams() noexcept {
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    static_cast<void>(devNull >= 0 ? ::syscall(SYS_dup2, devNull, fd) : ::close(fd));
  }
  if (devNull > STDERR_FILENO) {
    ::close(devNull);
  }
}

// Connects while the run goes on, then waits for the host's line, and shows it. Where the bus
// cannot be reached there is nothing to wait for.
void showTheLine(int lineFd, int doneFd) noexcept {
  Host host(lineFd, doneFd);
  SessionBus bus(host);
  if (!bus.connected()) {
    return;
  }
  while (!host.hasLine()) {
    if (!host.await(pollfd{-1, 0, 0}, kNoDeadline)) {
      return;
    }
  }
  if (!host.line().empty()) {
    bus.notify(host.line());
  }
}

}  // namespace

void runNotificationHelper(int lineFd, int doneFd, pid_t parent) noexcept {
  refuseTracing();
  if (endsWithParent(parent)) {
    quietStandardStreams();
    showTheLine(lineFd, doneFd);
  }
  ::_exit(0);
}

std::string sessionBusAddress(const char* address, const char* runtimeDirectory) {
  if (address != nullptr && *address != '\0') {
    return address;
  }
  if (runtimeDirectory != nullptr && *runtimeDirectory == '/') {
    return "unix:path=" + addressEscaped(std::string(runtimeDirectory) + "/bus");
  }
  return {};
}

std::string escapedForMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvalen::host
