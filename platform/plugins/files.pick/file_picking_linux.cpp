/*
 * Forwards the file-picking service's three free functions to one file-local
 * LinuxPlugin<FilePicking>, so every caller reaches the same plugin object.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/files.pick/file_picking.hpp"

namespace corvalen::plugins::files_pick {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<FilePicking> plugin;

}  // namespace

FilePicking& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::files_pick
