#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::files_pick {

// Picking files from the file system.
class FilePicking : public PlatformService {};
using Plugin = LinuxPlugin<FilePicking>;

}  // namespace corvalen::plugins::files_pick
