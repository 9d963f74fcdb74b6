#include "plugins/common/service_slot.hpp"
#include "plugins/share/sharing.hpp"

namespace corvalen::plugins::share {
namespace {

class LinuxSharing final : public Sharing {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<Sharing> slot;
LinuxSharing linuxImplementation;

}  // namespace

Sharing& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::share
