#include "host/desktop_notification.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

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

// Enough for the notice's body and the messages sd-bus makes for one call, given back to the
// allocator just before the notice is sent.
constexpr std::size_t kReserveBytes = std::size_t{64} * 1024;

// The monotonic clock, asked through syscall(), which the host binds at start anyway, rather than
// through a call of its own that every start would bind for the sake of --notify alone.
microseconds now() noexcept {
  timespec time{};
  static_cast<void>(::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &time));
  return std::chrono::duration_cast<microseconds>(std::chrono::seconds(time.tv_sec) +
                                                  std::chrono::nanoseconds(time.tv_nsec));
}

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

// The session bus's address in D-Bus's form: DBUS_SESSION_BUS_ADDRESS, or else the socket `bus`
// in XDG_RUNTIME_DIR, its path escaped as addresses need; empty where neither is set.
std::string sessionBusAddress(const char* address, const char* runtimeDirectory) {
  if (address != nullptr && *address != '\0') {
    return address;
  }
  if (runtimeDirectory != nullptr && *runtimeDirectory == '/') {
    return "unix:path=" + addressEscaped(std::string(runtimeDirectory) + "/bus");
  }
  return {};
}

}  // namespace

DesktopNotice::DesktopNotice(bool wanted) noexcept : wanted_(wanted), budget_(kBudget) {
  if (!wanted_) {
    return;
  }
  try {
    reserve_.reserve(kReserveBytes);
  } catch (...) {
    // Nothing set aside: a notice that runs out of memory is not shown.
  }
  if (load(calls_) && !connect()) {
    disconnect();
  }
}

DesktopNotice::~DesktopNotice() {
  disconnect();
}

// Connects to the session bus and waits until it has said hello, within the notice's budget; a
// bus that accepts and then says nothing, or stops half way, costs no more than that.
bool DesktopNotice::connect() noexcept {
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
  const microseconds started = now();
  const auto deadline = started + budget_;
  for (;;) {
    const int ready = calls_.isReady(bus_);
    if (ready != 0) {
      budget_ -= now() - started;
      return ready > 0;
    }
    const int processed = calls_.process(bus_, nullptr);
    if (processed < 0) {
      return false;
    }
    if (processed > 0) {
      continue;
    }
    const microseconds left = deadline - now();
    if (left.count() <= 0 || calls_.wait(bus_, static_cast<std::uint64_t>(left.count())) < 0) {
      return false;
    }
  }
}

void DesktopNotice::disconnect() noexcept {
  if (bus_ != nullptr) {
    calls_.closeUnref(bus_);
    bus_ = nullptr;
  }
}

// org.freedesktop.Notifications.Notify(app_name, replaces_id, app_icon, summary, body, actions,
// hints, expire_timeout), waiting for its answer for what is left of the budget.
void DesktopNotice::show(std::initializer_list<std::string_view> pieces) noexcept {
  if (bus_ == nullptr) {
    return;
  }
  std::string().swap(reserve_);
  try {
    std::string line;
    for (const std::string_view piece : pieces) {
      line.append(piece);
    }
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
