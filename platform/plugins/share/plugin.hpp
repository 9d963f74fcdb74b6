#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::share {

// Sharing content with other applications.
class Sharing : public PlatformService {};
using Plugin = LinuxPlugin<Sharing>;

}  // namespace corvalen::plugins::share
