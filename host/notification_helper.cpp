#include "host/notification_helper.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "host/monotonic_clock.hpp"
#include "host/sd_bus.hpp"

namespace corvalen::host {
namespace {

using std::chrono::microseconds;

// What the notification says besides the line, as Notify's arguments name them: the sending
// application, its icon and desktop entry (both the app's id), and the summary.
constexpr const char* kAppName = "corvalen";
constexpr const char* kAppId = "org.corvalen.Corvalen";
constexpr const char* kSummary = "corvalen could not start";

// How long a notice may wait for the bus in all: to connect, and for the call's answer.
constexpr microseconds kBudget{2'000'000};

// The calls of sd-bus a notice makes, found in the library once it is loaded.
struct SdBusCalls {
  sd_bus_abi::New busNew = nullptr;
  sd_bus_abi::SetAddress setAddress = nullptr;
  sd_bus_abi::SetBusClient setBusClient = nullptr;
  sd_bus_abi::Start start = nullptr;
  sd_bus_abi::IsReady isReady = nullptr;
  sd_bus_abi::Process process = nullptr;
  sd_bus_abi::Wait wait = nullptr;
  sd_bus_abi::SetMethodCallTimeout setMethodCallTimeout = nullptr;
  sd_bus_abi::CallMethod callMethod = nullptr;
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
         find(library, "sd_bus_wait", kBaseVersion, calls.wait) &&
         find(library, "sd_bus_set_method_call_timeout", kMethodCallTimeoutVersion,
              calls.setMethodCallTimeout) &&
         find(library, "sd_bus_call_method", kBaseVersion, calls.callMethod) &&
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

// The helper's connection to the session bus, made within the budget, and what is left of it.
class SessionBus {
 public:
  SessionBus() noexcept {
    if (load(calls_) && !connect()) {
      disconnect();
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  SessionBus(SessionBus&&) = delete;
  SessionBus& operator=(SessionBus&&) = delete;
  ~SessionBus() { disconnect(); }

  void notify(std::string_view line) noexcept;

 private:
  bool connect() noexcept;
  void disconnect() noexcept;

  SdBusCalls calls_;
  ::sd_bus* bus_ = nullptr;
  microseconds budget_ = kBudget;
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
  const auto deadline = started + budget_;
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
    if (processed > 0) {
      continue;
    }
    const microseconds left = deadline - monotonicNow();
    if (left.count() <= 0 || calls_.wait(bus_, static_cast<std::uint64_t>(left.count())) < 0) {
      return false;
    }
  }
}

void SessionBus::disconnect() noexcept {
  if (bus_ != nullptr) {
    calls_.closeUnref(bus_);
    bus_ = nullptr;
  }
}

// org.freedesktop.Notifications.Notify(app_name, replaces_id, app_icon, summary, body, actions,
// hints, expire_timeout), waiting for its answer for what is left of the budget. The bus is then
// closed without a flush, so that a peer that never reads cannot hold the helper.
void SessionBus::notify(std::string_view line) noexcept {
  if (bus_ == nullptr) {
    return;
  }
  try {
    const std::string body = escapedForMarkup(line);
    // A timeout of zero would mean sd-bus's own default.
    const auto timeout = static_cast<std::uint64_t>(std::max<microseconds::rep>(budget_.count(), 1));
    calls_.setMethodCallTimeout(bus_, timeout);
    static_cast<void>(calls_.callMethod(bus_, "org.freedesktop.Notifications",
                                        "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                        "Notify", nullptr, nullptr, "susssasa{sv}i", kAppName,
                                        std::uint32_t{0}, kAppId, kSummary, body.c_str(), 0, 1,
                                        "desktop-entry", "s", kAppId, std::int32_t{-1}));
  } catch (...) {
    // Memory ran out building the body: the line on standard error is all there is.
  }
  disconnect();
}

// The helper ends when the host does, which it outlives only within the time the host waits.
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

// The one line the host hands over: up to its line break, the end of the pipe, or the longest a
// notice carries, cut then where no UTF-8 sequence is split. Empty when the host ended without one.
std::string_view readLine(int fd, std::array<char, kLongestNoticeLine>& buffer) noexcept {
  std::size_t length = 0;
  while (length < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
    const std::string_view sofar(buffer.data(), length);
    if (const std::size_t end = sofar.find('\n'); end != std::string_view::npos) {
      return sofar.substr(0, end);
    }
  }
  if (length == buffer.size()) {
    length = wholeSequences(std::string_view(buffer.data(), length));
  }
  return {buffer.data(), length};
}

void showTheLine(int lineFd) noexcept {
  SessionBus bus;
  std::array<char, kLongestNoticeLine> buffer{};
  const std::string_view line = readLine(lineFd, buffer);
  if (!line.empty()) {
    bus.notify(line);
  }
}

}  // namespace

void runNotificationHelper(int lineFd, pid_t parent) noexcept {
  if (endsWithParent(parent)) {
    quietStandardStreams();
    showTheLine(lineFd);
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
