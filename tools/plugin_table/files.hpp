#pragma once

#include <optional>
#include <string>

namespace corvalen::tools {

// The whole of a file, or nothing when it cannot be read (errno says why).
[[nodiscard]] std::optional<std::string> readFile(const std::string& path);

// Writes `text` to `path` through a file beside it, renamed over it, and leaves an output that is
// already up to date untouched, so that what depends on it is not rebuilt.
[[nodiscard]] bool writeIfChanged(const std::string& path, const std::string& text);

}  // namespace corvalen::tools
