#include "plugins/common/service_slot.hpp"
#include "plugins/url.launch/url_launching.hpp"

namespace corvalen::plugins::url_launch {
namespace {

class LinuxUrlLaunching final : public UrlLaunching {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<UrlLaunching> slot;
LinuxUrlLaunching linuxImplementation;

}  // namespace

UrlLaunching& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::url_launch
