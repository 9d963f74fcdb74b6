#pragma once

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::url_launch {

// Launching URLs in the applications that handle them.
class UrlLaunching : public PlatformService {};

// The service's active implementation.
[[nodiscard]] UrlLaunching& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

}  // namespace corvalen::plugins::url_launch
