#pragma once

#include <array>
#include <span>
#include <string_view>

#include "host/notification/desktop_notification.hpp"
#include "platform/console/console.hpp"

// The one way out of the process for a line that ends a run: the report of how main ended, a
// refusal, the terminate handler's line. It goes to standard error and, with --notify, to the
// desktop notice, and allocates nothing and makes only async-signal-safe calls on the way, so that
// every end of a run can use it, whatever state the process is in.
namespace corvalen::host {

// From here on, final lines are shown through `notice` too; it lives for the rest of the process.
void showFinalLinesThrough(DesktopNotice& notice) noexcept;

// Prints the line made of `pieces` on standard error and shows it.
void writeFinalLine(std::span<const std::string_view> pieces) noexcept;

template <class... Pieces>
void printFinalLine(const Pieces&... pieces) noexcept {
  static_assert(sizeof...(Pieces) <= console::kMaxPieces, "a line of more pieces than kMaxPieces");
  const std::array<std::string_view, sizeof...(Pieces)> parts{std::string_view(pieces)...};
  writeFinalLine(parts);
}

}  // namespace corvalen::host
