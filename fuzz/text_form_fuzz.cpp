// Fuzzes the text form of raised values: whatever the bytes, the text stays on one line and
// cannot drive a terminal, and valid UTF-8 without controls passes unchanged.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors/text_form.hpp"

namespace {

// Decodes the next code point of well-formed UTF-8 at `at`, or returns -1 (RFC 3629's table).
long decode(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  long point = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return -1;
  }
  if (at + length > text.size()) {
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return -1;
    }
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  const long lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < lowest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return -1;
  }
  at += length;
  return point;
}

// Well-formed UTF-8 with no C0 control, DEL, C1 control, line or paragraph separator or
// bidirectional control in it.
bool isOneSafeLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const long point = decode(text, at);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x2028 && point <= 0x202E) ||
        (point >= 0x2066 && point <= 0x2069)) {
      return false;
    }
  }
  return true;
}

void check(std::string_view input, const std::string& shown) {
  if (!isOneSafeLine(shown)) {
    __builtin_trap();
  }
  // What needs no escape comes through unchanged.
  if (isOneSafeLine(input) && shown != input) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text, corvalen::errors::textForm(std::make_exception_ptr(text)));

  // what() ends at the first NUL.
  const std::runtime_error error(text);
  check(std::string_view(error.what()), corvalen::errors::textForm(error));
  return 0;
}
