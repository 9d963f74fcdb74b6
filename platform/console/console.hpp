#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/export.hpp"

namespace corvalen::console {

// Where a line goes: the process's standard output or standard error.
enum class Stream : int { kOut = 1, kError = 2 };

// The most pieces one line is made of.
inline constexpr std::size_t kMaxPieces = 15;

// Writes the pieces and a newline as one line on `stream`, straight to its file descriptor, so
// that the line is out before the call returns and keeps its place beside the host's reports.
// Returns false when the line could not be written whole (output closed, full, or a pipe whose
// reader is gone); the line is then lost and nothing else happens. A line takes at most
// kMaxPieces pieces, which printLine checks as it is compiled.
CORVALEN_API bool writeLine(Stream stream, std::span<const std::string_view> pieces) noexcept;

// Prints one line made of `pieces` on `stream`.
template <class... Pieces>
bool printLine(Stream stream, const Pieces&... pieces) noexcept {
  static_assert(sizeof...(Pieces) <= kMaxPieces, "a line of more pieces than kMaxPieces");
  const std::array<std::string_view, sizeof...(Pieces)> parts{std::string_view(pieces)...};
  return writeLine(stream, parts);
}

}  // namespace corvalen::console
