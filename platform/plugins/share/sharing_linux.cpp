/*
 * Forwards the sharing service's three free functions to one file-local LinuxPlugin<Sharing>, so
 * every caller reaches the same plugin.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/share/sharing.hpp"

namespace corvalen::plugins::share {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<Sharing> plugin;

}  // namespace

Sharing& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::share
