#include "host/ending/termination.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "host/ending/exit_status.hpp"
#include "host/ending/final_line.hpp"
#include "host/texts/refusals.hpp"
#include "platform/errors/text_form.hpp"

namespace corvalen::host {
namespace {

// The module being loaded, quoted, while a LoadPhase lives; otherwise null. Main thread only.
const std::string* loadingPath = nullptr;

// How often the handler has been entered: a second entry is the text of an error raising as the
// first describes it; any further one ends the process at once.
std::atomic<int> entries{0};

ExitStatus terminationStatus() noexcept {
  return loadingPath != nullptr ? ExitStatus::kBadInput : ExitStatus::kUnhandledError;
}

// Ends the process with the line that names the raised value's kind and text.
[[noreturn]] void endWith(std::string_view kind, std::string_view text,
                          std::string_view separator = ": ") noexcept {
  if (loadingPath != nullptr) {
    printFinalLine(refusals::kPrefix, refusals::kCannotLoadModule, *loadingPath, refusals::kRaisedWhileLoaded,
                   kind, separator, text);
  } else {
    printFinalLine(refusals::kPrefix, refusals::kStoppedByError, kind, separator, text);
  }
  ::_exit(static_cast<int>(terminationStatus()));
}

// Names the error that reached std::terminate. Memory that ran out is named without asking for
// more; describing anything else may allocate, and falls back to a fixed text then.
[[noreturn]] void endWithTheError() noexcept {
  if (const auto kind = errors::kindOfErrorWhoseTextIsBeingRead()) {
    endWith(*kind, refusals::kTextUnreadable);
  }
  const std::exception_ptr error = std::current_exception();
  if (!error) {
    endWith(refusals::kTerminatedWithoutError, "", "");
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc& outOfMemory) {
    endWith("std::bad_alloc", outOfMemory.what());
  } catch (...) {
    const errors::Description description = errors::describe(error);
    endWith(description.kind, description.text);
  }
}

[[noreturn]] void onTerminate() noexcept {
  switch (entries.fetch_add(1)) {
    case 0: endWithTheError();
    case 1:
      // The first entry's description raised: what() of its error, most likely.
      if (const auto kind = errors::kindOfErrorWhoseTextIsBeingRead()) {
        endWith(*kind, refusals::kTextUnreadable);
      }
      [[fallthrough]];
    default: ::_exit(static_cast<int>(terminationStatus()));
  }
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
