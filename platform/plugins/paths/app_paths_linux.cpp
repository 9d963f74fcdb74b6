/*
 * Forwards the application-paths service's three free functions to one file-local
 * LinuxPlugin<AppPaths>, so every caller reaches the same plugin.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/paths/app_paths.hpp"

namespace corvalen::plugins::paths {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<AppPaths> plugin;

}  // namespace

AppPaths& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::paths
