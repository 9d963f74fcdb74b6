#pragma once

#include <string_view>

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::files_pick {

// Picking files from the file system.
class FilePicking : public PlatformService {};

// The service's active implementation.
[[nodiscard]] FilePicking& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

// The name of the active implementation: "unset" before registration, "linux" after it.
[[nodiscard]] std::string_view activeImplementation() noexcept;

}  // namespace corvalen::plugins::files_pick
