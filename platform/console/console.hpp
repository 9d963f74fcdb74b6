#pragma once

#include <initializer_list>
#include <string_view>

#include "export.hpp"

namespace corvalen::console {

// Prints the pieces and a newline as one line on standard output, written straight to the file
// descriptor so that it is out before the call returns and keeps its place beside the host's
// reports. Returns false when the line could not be written whole (output closed, full, or a
// pipe whose reader is gone); the line is then lost and nothing else happens.
CORVALEN_API bool printLine(std::initializer_list<std::string_view> pieces) noexcept;

// The same on standard error.
CORVALEN_API bool printErrorLine(std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace corvalen::console
