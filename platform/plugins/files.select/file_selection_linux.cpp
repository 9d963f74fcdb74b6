/*
 * Forwards the file-selection service's three free functions to one file-local
 * LinuxPlugin<FileSelection>, so every caller reaches one and the same plugin object.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/files.select/file_selection.hpp"

namespace corvalen::plugins::files_select {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<FileSelection> plugin;

}  // namespace

FileSelection& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::files_select
