#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvalen::tools {

// A dependency manifest lists an application's plug-ins, one identifier a line, in registration
// order. `#` starts a comment that runs to the end of its line; blank lines are ignored. An
// identifier is one or more lower-case words of letters and digits joined by dots (`files.pick`).
struct ManifestEntry {
  std::string identifier;
  std::size_t line = 0;
};

struct ManifestError {
  std::size_t line = 0;
  std::string reason;  // one line, with anything taken from the manifest escaped
};

using ManifestReading = std::variant<std::vector<ManifestEntry>, ManifestError>;

// Reads a manifest's text, taking only identifiers from `known`.
[[nodiscard]] ManifestReading readManifest(std::string_view text,
                                           const std::set<std::string, std::less<>>& known);

// Text from a file quoted for an error line: printable ASCII as it is, anything else as \xNN, and
// no more than its first 80 bytes.
[[nodiscard]] std::string quotedForAnError(std::string_view text);

// The C++ namespace a plug-in's registration lives in: its identifier, dots as underscores.
[[nodiscard]] std::string namespaceOf(std::string_view identifier);

}  // namespace corvalen::tools
