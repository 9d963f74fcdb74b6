#include "plugins/common/service_slot.hpp"
#include "plugins/images.pick/image_picking.hpp"

namespace corvalen::plugins::images_pick {
namespace {

class LinuxImagePicking final : public ImagePicking {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<ImagePicking> slot;
LinuxImagePicking linuxImplementation;

}  // namespace

ImagePicking& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::images_pick
