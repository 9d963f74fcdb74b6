#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::url_launch {

// Launching URLs in the applications that handle them.
class UrlLaunching : public PlatformService {};
using Plugin = LinuxPlugin<UrlLaunching>;

}  // namespace corvalen::plugins::url_launch
