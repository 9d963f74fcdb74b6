#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::images_pick {

// Picking images from the user's pictures or a camera.
class ImagePicking : public PlatformService {};
using Plugin = LinuxPlugin<ImagePicking>;

}  // namespace corvalen::plugins::images_pick
