#include "host/run.hpp"

#include <exception>

#include "host/refusals.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/unhandled_error.hpp"
#include "platform/console/console.hpp"
#include "platform/errors/current_error.hpp"

namespace corvalen::host {
namespace {

// Prints the report of the error that ended `where`, and shows it as a notice too.
void report(std::string_view where, const std::exception_ptr& error, DesktopNotice& notice) noexcept {
  async::printUnhandledReport(where, error);
  if (notice.wanted()) {
    try {
      notice.show({async::unhandledReport(where, error)});
    } catch (...) {
      // Memory ran out for the notice's text: standard error has the report.
    }
  }
}

}  // namespace

ExitStatus run(const abi::ModuleDescriptor& module, DesktopNotice& notice) {
  // Everything the loop runs descends from main, so what reaches this handler happened in main.
  bool reported = false;
  const async::ScopedUnhandledErrorHandler handler([&reported, &notice](const std::exception_ptr& error) {
    reported = true;
    report("main", error, notice);
  });

  if (module.registerPlatformPlugins != nullptr) {
    try {
      module.registerPlatformPlugins();
    } catch (...) {
      report("registerPlatformPlugins", errors::currentError(), notice);
      return ExitStatus::kUnhandledError;
    }
  }

  async::Task<> main;
  try {
    main = module.main();
  } catch (...) {
    report("main", errors::currentError(), notice);
    return ExitStatus::kUnhandledError;
  }

  try {
    async::mainLoop().runUntilIdle();
  } catch (...) {
    report("the event loop", errors::currentError(), notice);
    return ExitStatus::kUnhandledError;
  }

  if (reported) {
    return ExitStatus::kUnhandledError;
  }
  if (!main.done()) {
    main.abandon();
    console::printLine(console::Stream::kError, refusals::kPrefix, refusals::kMainStillWaiting);
    notice.show({refusals::kPrefix, refusals::kMainStillWaiting});
    return ExitStatus::kUnhandledError;
  }
  return ExitStatus::kCompleted;
}

}  // namespace corvalen::host
