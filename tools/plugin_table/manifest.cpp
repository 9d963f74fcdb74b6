/*
 * Parses a manifest line by line into identifier entries and stops at the first bad line, giving
 * its one-based number and a reason. Text taken from the manifest is escaped for that reason by
 * quotedForAnError, and namespaceOf maps an identifier to a name with its dots as underscores.
 */
#include "tools/plugin_table/manifest.hpp"

#include <algorithm>
#include <map>

namespace corvalen::tools {
namespace {

constexpr bool isLower(char c) noexcept {
  return c >= 'a' && c <= 'z';
}
constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

// A word must start with a lower-case letter and may go on with letters or digits. A leading dot,
// two dots in a row, a trailing dot or an empty text all fail, since wordStart is still true at
// those points. For example, 'files.pick' passes, while 'files.' and '2d' fail.
bool isIdentifier(std::string_view text) noexcept {
  bool wordStart = true;
  for (const char c : text) {
    if (c == '.') {
      if (wordStart) {
        return false;
      }
      wordStart = true;
    } else if (wordStart ? isLower(c) : (isLower(c) || isDigit(c))) {
      wordStart = false;
    } else {
      return false;
    }
  }
  return !wordStart;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string quotedForAnError(std::string_view text) {
  constexpr std::size_t kLongest = 80;
  std::string out = "'";
  for (const char c : text.substr(0, kLongest)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      constexpr std::string_view kDigits = "0123456789abcdef";
      out += "\\x";
      // A byte outside printable ASCII becomes two lower-case hex digits, so a tab (0x09) shows as
      // \x09.
      out += kDigits[byte >> 4U];
      out += kDigits[byte & 0x0FU];
    }
  }
  out += text.size() > kLongest ? "...'" : "'";
  return out;
}

ManifestReading readManifest(std::string_view text, const std::set<std::string, std::less<>>& known) {
  std::vector<ManifestEntry> entries;
  std::map<std::string, std::size_t, std::less<>> firstLine;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);  // written on a system that ends lines with CR LF
    }
    // The comment is cut off before trimming, so 'files.pick  # note' leaves 'files.pick'. A line
    // that held only a comment or blanks is skipped, but its number is still counted.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    // After trimming, any blank that is left means two words on one line.
    if (std::any_of(line.begin(), line.end(), isBlank)) {
      return ManifestError{number,
                           "malformed line " + quotedForAnError(line) + ": one plug-in identifier a line"};
    }
    if (!isIdentifier(line)) {
      return ManifestError{number, "malformed plug-in identifier " + quotedForAnError(line) +
                                       ": lower-case words of letters and digits joined by dots"};
    }
    if (!known.contains(line)) {
      return ManifestError{number, "unknown plug-in " + quotedForAnError(line)};
    }
    if (const auto first = firstLine.find(line); first != firstLine.end()) {
      return ManifestError{number, "duplicate plug-in " + quotedForAnError(line) + ", first listed on line " +
                                       std::to_string(first->second)};
    }
    firstLine.emplace(line, number);
    entries.push_back(ManifestEntry{std::string(line), number});
  }
  return entries;
}

std::string namespaceOf(std::string_view identifier) {
  std::string name(identifier);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace corvalen::tools
