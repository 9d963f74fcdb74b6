#pragma once

#include <string_view>

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::images_pick {

// Picking images from the user's pictures or a camera.
class ImagePicking : public PlatformService {};

// The service's active implementation.
[[nodiscard]] ImagePicking& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

// The name of the active implementation: "unset" before registration, "linux" after it.
[[nodiscard]] std::string_view activeImplementation() noexcept;

}  // namespace corvalen::plugins::images_pick
