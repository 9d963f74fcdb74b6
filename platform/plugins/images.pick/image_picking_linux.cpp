/*
 * Forwards the image-picking service's three free functions to one file-local
 * LinuxPlugin<ImagePicking>, so every caller reaches one and the same plugin object.
 */
#include "plugins/common/linux_plugin.hpp"
#include "plugins/images.pick/image_picking.hpp"

namespace corvalen::plugins::images_pick {
namespace {

// Internal linkage keeps this object private to the file.
LinuxPlugin<ImagePicking> plugin;

}  // namespace

ImagePicking& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::images_pick
