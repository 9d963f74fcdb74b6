#include "plugins/common/service_slot.hpp"
#include "plugins/paths/app_paths.hpp"

namespace corvalen::plugins::paths {
namespace {

class LinuxAppPaths final : public AppPaths {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<AppPaths> slot;
LinuxAppPaths linuxImplementation;

}  // namespace

AppPaths& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::paths
