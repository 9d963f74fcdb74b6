#pragma once

#include <string_view>

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::paths {

// The application's directories: documents, support files, caches, temporary files.
class AppPaths : public PlatformService {};

// The service's active implementation.
[[nodiscard]] AppPaths& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

// The name of the active implementation: "unset" before registration, "linux" after it.
[[nodiscard]] std::string_view activeImplementation() noexcept;

}  // namespace corvalen::plugins::paths
