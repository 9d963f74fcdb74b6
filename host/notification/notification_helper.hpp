#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The process that shows a run's final line as a desktop notification. The host forks it before
// the module runs, so that the session bus, and the socket that reaches it, stay out of the
// confined process: the host hands it the line through a pipe, and nothing else.
namespace corvalen::host {

// The longest line that a notice carries, its line break included: what a pipe takes whole in one
// write, whatever its size.
inline constexpr std::size_t kLongestNoticeLine = 4096;

// How long a notice may wait for the bus in all: to connect, and for the call's answer.
inline constexpr std::chrono::microseconds kNoticeBudget{2'000'000};

// Connects to the session bus, within a budget of two seconds, while it reads one line from
// `lineFd` (until a line break, the end of the pipe or kLongestNoticeLine), shows it, for what is
// left of the budget, and ends. `doneFd` is the write end of a pipe whose read end only `parent`
// holds, while it waits for the helper: the helper ends as soon as that end is closed, whatever
// ended the host. It ends whatever the bus does, too: with no session bus, no notification
// service, a bus that says nothing, or no answer in time, nothing is shown.
[[noreturn]] void runNotificationHelper(int lineFd, int doneFd, pid_t parent) noexcept;

// `text` escaped for the markup that notification servers may read in a body: `&`, `<` and `>`.
[[nodiscard]] std::string escapedForMarkup(std::string_view text);

// The session bus's address in D-Bus's form: `address` (DBUS_SESSION_BUS_ADDRESS) unless empty,
// or else the socket `bus` in `runtimeDirectory` (XDG_RUNTIME_DIR), its path escaped as addresses
// need; empty where neither is set.
[[nodiscard]] std::string sessionBusAddress(const char* address, const char* runtimeDirectory);

}  // namespace corvalen::host
