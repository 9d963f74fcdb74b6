#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::paths {

// The application's directories: documents, support files, caches, temporary files.
class AppPaths : public PlatformService {};
using Plugin = LinuxPlugin<AppPaths>;

}  // namespace corvalen::plugins::paths
