#include "termination.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "console/console.hpp"
#include "errors/text_form.hpp"
#include "exit_status.hpp"

namespace corvalen::host {
namespace {

// What the host was doing, which the handler names. Set on the main thread before each phase.
std::string loadingPath;  // quoted; empty once the module runs

[[noreturn]] void onTerminate() noexcept {
  const std::exception_ptr error = std::current_exception();
  std::string what = "std::terminate was called without an error";
  if (error) {
    const errors::Description description = errors::describe(error);
    what = description.kind + ": " + description.text;
  }
  const bool loading = !loadingPath.empty();
  if (loading) {
    static_cast<void>(console::printErrorLine("corvalen: cannot load module ", loadingPath,
                                              ": it raised an error while it was loaded: ", what));
  } else {
    static_cast<void>(
        console::printErrorLine("corvalen: stopped by an error that could not be handled: ", what));
  }
  ::_exit(static_cast<int>(loading ? ExitStatus::kBadInput : ExitStatus::kUnhandledError));
}

}  // namespace

void installTerminateHandler() noexcept {
  std::set_terminate(&onTerminate);
}

void terminationMeansLoadFailure(std::string quotedPath) noexcept {
  loadingPath = std::move(quotedPath);
}

void terminationMeansRunFailure() noexcept {
  loadingPath.clear();
}

}  // namespace corvalen::host
