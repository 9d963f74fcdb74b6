#pragma once

#include <string>
#include <string_view>

#include "export.hpp"

namespace corvalen::errors {

// Appends `text` to `out` so that it cannot break a line or drive a terminal: valid UTF-8 passes
// unchanged, while C0 controls, DEL, C1 controls and bytes that are not valid UTF-8 are escaped
// (`\n`, `\r`, `\t`, otherwise `\xNN`, one escape per byte).
CORVALEN_API void appendOneLine(std::string& out, std::string_view text);

}  // namespace corvalen::errors
