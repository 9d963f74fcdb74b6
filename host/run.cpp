#include "run.hpp"

#include <exception>

#include "async/event_loop.hpp"
#include "async/unhandled_error.hpp"
#include "console/console.hpp"
#include "errors/current_error.hpp"
#include "refusals.hpp"

namespace corvalen::host {

ExitStatus run(const abi::ModuleDescriptor& module) {
  // Everything the loop runs descends from main, so what reaches this handler happened in main.
  bool reported = false;
  const async::ScopedUnhandledErrorHandler handler([&reported](const std::exception_ptr& error) {
    reported = true;
    async::printUnhandledReport("main", error);
  });

  if (module.registerPlatformPlugins != nullptr) {
    try {
      module.registerPlatformPlugins();
    } catch (...) {
      async::printUnhandledReport("registerPlatformPlugins", errors::currentError());
      return ExitStatus::kUnhandledError;
    }
  }

  async::Task<> main;
  try {
    main = module.main();
  } catch (...) {
    async::printUnhandledReport("main", errors::currentError());
    return ExitStatus::kUnhandledError;
  }

  try {
    async::mainLoop().runUntilIdle();
  } catch (...) {
    async::printUnhandledReport("the event loop", errors::currentError());
    return ExitStatus::kUnhandledError;
  }

  if (reported) {
    return ExitStatus::kUnhandledError;
  }
  if (!main.done()) {
    main.abandon();
    console::printErrorLine(refusals::kPrefix, refusals::kMainStillWaiting);
    return ExitStatus::kUnhandledError;
  }
  return ExitStatus::kCompleted;
}

}  // namespace corvalen::host
