#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::prefs {

// Key-value preference storage.
class Preferences : public PlatformService {};
using Plugin = LinuxPlugin<Preferences>;

}  // namespace corvalen::plugins::prefs
