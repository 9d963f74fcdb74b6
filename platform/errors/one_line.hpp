#pragma once

#include <string>
#include <string_view>

#include "platform/errors/bounded_text.hpp"
#include "platform/export.hpp"

namespace corvalen::errors {

// Appends `text` to `out` so that it cannot break a line, reorder it or drive a terminal: valid
// UTF-8 passes unchanged, while C0 controls, DEL, C1 controls, the line and paragraph separators
// (U+2028, U+2029), the bidirectional controls (U+202A..U+202E, U+2066..U+2069) and bytes that are
// not valid UTF-8 are escaped (`\n`, `\r`, `\t`, otherwise `\xNN`, one escape per byte).
CORVALEN_API void appendOneLine(std::string& out, std::string_view text);

// The same into `out`, allocating nothing and async-signal-safe, for a crash handler's line; what
// does not fit is cut where a whole run of plain text or a whole escape ends (BoundedText).
CORVALEN_API void appendOneLine(BoundedText& out, std::string_view text) noexcept;

}  // namespace corvalen::errors
