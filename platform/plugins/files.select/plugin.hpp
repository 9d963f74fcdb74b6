#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::files_select {

// Selecting files and folders through the platform's file dialogs, apart from file picking.
class FileSelection : public PlatformService {};
using Plugin = LinuxPlugin<FileSelection>;

}  // namespace corvalen::plugins::files_select
