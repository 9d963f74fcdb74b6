#include "host/termination.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "host/exit_status.hpp"
#include "host/refusals.hpp"
#include "platform/console/console.hpp"
#include "platform/errors/text_form.hpp"

namespace corvalen::host {
namespace {

// The module being loaded, quoted, while a LoadPhase lives; otherwise null. Main thread only.
const std::string* loadingPath = nullptr;

// Whether the handler has been entered, so that a second entry (its own line failing in a way
// that terminates again) ends the process instead of recursing.
std::atomic<bool> terminating{false};

ExitStatus terminationStatus() noexcept {
  return loadingPath != nullptr ? ExitStatus::kBadInput : ExitStatus::kUnhandledError;
}

// Prints the line with the raised value's kind and text. Memory that ran out is named without
// asking for more; describing anything else may allocate, and falls back to a fixed text then.
void printTermination(std::string_view kind, std::string_view text,
                      std::string_view separator = ": ") noexcept {
  if (loadingPath != nullptr) {
    static_cast<void>(console::printLine(console::Stream::kError, refusals::kPrefix,
                                         refusals::kCannotLoadModule, *loadingPath,
                                         refusals::kRaisedWhileLoaded, kind, separator, text));
  } else {
    static_cast<void>(console::printLine(console::Stream::kError, refusals::kPrefix,
                                         refusals::kStoppedByError, kind, separator, text));
  }
}

[[noreturn]] void onTerminate() noexcept {
  if (terminating.exchange(true)) {
    ::_exit(static_cast<int>(terminationStatus()));
  }
  const std::exception_ptr error = std::current_exception();
  if (!error) {
    printTermination("std::terminate was called without an error", "", "");
  } else {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc& outOfMemory) {
      printTermination("std::bad_alloc", outOfMemory.what());
    } catch (...) {
      const errors::Description description = errors::describe(error);
      printTermination(description.kind, description.text);
    }
  }
  ::_exit(static_cast<int>(terminationStatus()));
}

}  // namespace

void installTerminateHandler() noexcept {
  std::set_terminate(&onTerminate);
}

LoadPhase::LoadPhase(std::string quotedPath) noexcept : quotedPath_(std::move(quotedPath)) {
  loadingPath = &quotedPath_;
}

LoadPhase::~LoadPhase() {
  loadingPath = nullptr;
}

}  // namespace corvalen::host
