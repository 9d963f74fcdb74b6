#include "plugins/common/service_slot.hpp"
#include "plugins/prefs/preferences.hpp"

namespace corvalen::plugins::prefs {
namespace {

class LinuxPreferences final : public Preferences {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<Preferences> slot;
LinuxPreferences linuxImplementation;

}  // namespace

Preferences& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::prefs
