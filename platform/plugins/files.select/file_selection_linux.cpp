#include "plugins/common/service_slot.hpp"
#include "plugins/files.select/file_selection.hpp"

namespace corvalen::plugins::files_select {
namespace {

class LinuxFileSelection final : public FileSelection {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<FileSelection> slot;
LinuxFileSelection linuxImplementation;

}  // namespace

FileSelection& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::files_select
