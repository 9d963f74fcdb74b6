#pragma once

#include <string_view>

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::url_launch {

// Launching URLs in the applications that handle them.
class UrlLaunching : public PlatformService {};

// The service's active implementation.
[[nodiscard]] UrlLaunching& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

// The name of the active implementation: "unset" before registration, "linux" after it.
[[nodiscard]] std::string_view activeImplementation() noexcept;

}  // namespace corvalen::plugins::url_launch
