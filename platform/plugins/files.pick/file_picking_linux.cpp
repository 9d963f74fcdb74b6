#include "plugins/common/service_slot.hpp"
#include "plugins/files.pick/file_picking.hpp"

namespace corvalen::plugins::files_pick {
namespace {

class LinuxFilePicking final : public FilePicking {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<FilePicking> slot;
LinuxFilePicking linuxImplementation;

}  // namespace

FilePicking& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::files_pick
