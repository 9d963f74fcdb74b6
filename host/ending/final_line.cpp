#include "host/ending/final_line.hpp"

namespace corvalen::host {
namespace {

// Where final lines are shown besides standard error; null: nowhere. Set once, on the main
// thread, before the module runs.
DesktopNotice* finalLineNotice = nullptr;

}  // namespace

void showFinalLinesThrough(DesktopNotice& notice) noexcept {
  finalLineNotice = &notice;
}

void writeFinalLine(std::span<const std::string_view> pieces) noexcept {
  // A line that cannot be written is lost; the exit status still tells.
  static_cast<void>(console::writeLine(console::Stream::kError, pieces));
  if (finalLineNotice != nullptr) {
    finalLineNotice->show(pieces);
  }
}

}  // namespace corvalen::host
