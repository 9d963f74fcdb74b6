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

// The C++ source of `corvalen::registeredServices()`: each entry's identifier with its plug-in's
// `activeImplementation()`, in order, so that checks can follow the manifest without naming its
// plug-ins.
[[nodiscard]] std::string servicesSource(const std::vector<ManifestEntry>& entries,
                                         std::string_view manifestName);

}  // namespace corvalen::tools
