#include "platform/errors/one_line.hpp"

#include <cstddef>

namespace corvalen::errors {
namespace {

constexpr bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0U) == 0x80U;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[at + offset]); };
  const unsigned char lead = byte(0);
  const std::size_t left = text.size() - at;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte, which rule out overlong and surrogate forms
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (left < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

template <class Out>
void appendEscaped(Out& out, unsigned char byte) {
  switch (byte) {
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  const char escape[] = {'\\', 'x', kDigits[byte >> 4U], kDigits[byte & 0x0FU]};
  out.append(std::string_view(escape, sizeof escape));
}

// Whether the well-formed sequence of `length` bytes at `at` encodes a character shown escaped,
// like the controls: a C1 control (U+0080..U+009F), or one that can split a line or reorder it
// where it is shown, the line and paragraph separators (U+2028, U+2029) and the bidirectional
// controls (U+202A..U+202E, U+2066..U+2069).
bool isEscapedCharacter(std::string_view text, std::size_t at, std::size_t length) noexcept {
  const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[at + offset]); };
  if (length == 2) {
    return byte(0) == 0xC2 && byte(1) < 0xA0;
  }
  if (length == 3 && byte(0) == 0xE2) {
    return (byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) ||
           (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9);
  }
  return false;
}

constexpr bool isPlainAscii(unsigned char byte) noexcept {
  return byte >= 0x20 && byte < 0x7F;
}

// Both forms are this one routine: into a string, and into a bounded text, whose appends only copy.
template <class Out>
void appendShownOnOneLine(Out& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Copy the longest run that needs no care in one go: printable ASCII, and well-formed UTF-8
    // that encodes no character escaped like a control.
    const std::size_t runStart = at;
    std::size_t length = 0;
    while (at < text.size()) {
      const auto lead = static_cast<unsigned char>(text[at]);
      if (isPlainAscii(lead)) {
        ++at;
        continue;
      }
      length = lead >= 0x80 ? sequenceLength(text, at) : 0;
      if (length == 0 || isEscapedCharacter(text, at, length)) {
        break;
      }
      at += length;
    }
    out.append(text.substr(runStart, at - runStart));
    if (at == text.size()) {
      break;
    }
    // A character escaped whole, byte by byte, or one byte: a control, or not part of UTF-8.
    const std::size_t escaped = length == 0 ? 1 : length;
    for (std::size_t i = 0; i < escaped; ++i) {
      appendEscaped(out, static_cast<unsigned char>(text[at + i]));
    }
    at += escaped;
  }
}

}  // namespace

void appendOneLine(std::string& out, std::string_view text) {
  appendShownOnOneLine(out, text);
}

void appendOneLine(BoundedText& out, std::string_view text) noexcept {
  appendShownOnOneLine(out, text);
}

}  // namespace corvalen::errors
