/*
 * Forwards the URL-launching service's three free functions to one file-local
 * LinuxPlugin<UrlLaunching>, so every caller reaches the same plugin.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/url.launch/url_launching.hpp"

namespace corvalen::plugins::url_launch {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<UrlLaunching> plugin;

}  // namespace

UrlLaunching& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::url_launch
