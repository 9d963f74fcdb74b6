#include "host/desktop_notification.hpp"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstdint>

namespace corvalen::host {
namespace {

// What the notification says besides the line, as Notify's arguments name them: the sending
// application, its icon and desktop entry (both the app's id), and the summary.
constexpr const char* kAppName = "corvalen";
constexpr const char* kAppId = "org.corvalen.Corvalen";
constexpr const char* kSummary = "corvalen could not start";
constexpr std::uint64_t kReplyTimeoutMicroseconds = 2'000'000;

// The few calls of libsystemd's sd-bus that a notification takes, loaded only when one is sent,
// so that a run without --notify loads nothing more than it needs.
struct SdBus {
  decltype(&sd_bus_open_user) openUser = nullptr;
  decltype(&sd_bus_set_method_call_timeout) setMethodCallTimeout = nullptr;
  decltype(&sd_bus_call_method) callMethod = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_error_free) errorFree = nullptr;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;

  // False when the library or one of its calls is missing.
  bool load() noexcept {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return false;
    }
    return find(library, "sd_bus_open_user", openUser) &&
           find(library, "sd_bus_set_method_call_timeout", setMethodCallTimeout) &&
           find(library, "sd_bus_call_method", callMethod) &&
           find(library, "sd_bus_message_unref", messageUnref) &&
           find(library, "sd_bus_error_free", errorFree) &&
           find(library, "sd_bus_flush_close_unref", flushCloseUnref);
  }

 private:
  template <class Function>
  static bool find(void* library, const char* name, Function& into) noexcept {
    into = reinterpret_cast<Function>(::dlsym(library, name));
    return into != nullptr;
  }
};

// org.freedesktop.Notifications.Notify(app_name, replaces_id, app_icon, summary, body, actions,
// hints, expire_timeout), waiting for its reply at most kReplyTimeoutMicroseconds.
void notify(const SdBus& api, const std::string& body) noexcept {
  sd_bus* bus = nullptr;
  if (api.openUser(&bus) < 0) {
    return;
  }
  api.setMethodCallTimeout(bus, kReplyTimeoutMicroseconds);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  static_cast<void>(api.callMethod(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                   kAppName, std::uint32_t{0}, kAppId, kSummary, body.c_str(), 0, 1,
                                   "desktop-entry", "s", kAppId, std::int32_t{-1}));
  api.messageUnref(reply);
  api.errorFree(&error);
  api.flushCloseUnref(bus);
}

}  // namespace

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

void DesktopNotice::show(std::string_view start, std::string_view rest) const noexcept {
  if (!wanted_) {
    return;
  }
  try {
    SdBus api;
    if (api.load()) {
      std::string line(start);
      line.append(rest);
      notify(api, escapedForMarkup(line));
    }
  } catch (...) {
    // Memory ran out building the body: the line on standard error is all there is.
  }
}

}  // namespace corvalen::host
