#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/plugin_table/manifest.hpp"

namespace corvalen::tools {

// The C++ source of an application's registration step, `corvalen::registerPlatformPlugins()`,
// and of its table, `corvalen::pluginTable()`, with `entries` in order. `manifestName` is the file
// name the failure line names. Each plug-in's header is "platform/plugins/IDENTIFIER/plugin.hpp", or, when
// `header` is not empty, that one header declares them all.
[[nodiscard]] std::string tableSource(const std::vector<ManifestEntry>& entries,
                                      std::string_view manifestName, std::string_view header = {});

}  // namespace corvalen::tools
