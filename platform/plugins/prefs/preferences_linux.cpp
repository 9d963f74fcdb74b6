/*
 * Forwards the preferences service's three free functions to one file-local
 * LinuxPlugin<Preferences>, so every caller reaches the same plugin object.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/prefs/preferences.hpp"

namespace corvalen::plugins::prefs {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<Preferences> plugin;

}  // namespace

Preferences& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::prefs
