#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manifest.hpp"

namespace corvalen::tools {

// The C++ source of an application's registration step, `corvalen::registerPlatformPlugins()`,
// with its table of `entries` in order. `manifestName` is the file name the failure line names.
[[nodiscard]] std::string tableSource(const std::vector<ManifestEntry>& entries,
                                      std::string_view manifestName);

}  // namespace corvalen::tools
