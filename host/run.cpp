/*
 * Runs a loaded module in three steps, registration, main and the event loop, naming each step
 * with enterStep before it starts. An error thrown out of a step is written as the final line and
 * ends the run with kUnhandledError. Asynchronous errors reach a scoped handler instead; its flag
 * fails the run once the loop goes idle.
 */
#include "host/run.hpp"

#include <exception>

#include "host/ending/final_line.hpp"
#include "host/texts/refusals.hpp"
#include "host/texts/run_step.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/unhandled_error.hpp"
#include "platform/errors/current_error.hpp"

namespace corvalen::host {
namespace {

// The report of the error that ended `where`, as the run's final line.
void report(std::string_view where, const std::exception_ptr& error) noexcept {
  writeFinalLine(async::UnhandledReport(where, error).pieces());
}

}  // namespace

ExitStatus run(const abi::ModuleDescriptor& module) {
  // Everything the loop runs descends from main, so what reaches this handler happened in main.
  bool reported = false;
  const async::ScopedUnhandledErrorHandler handler([&reported](const std::exception_ptr& error) {
    reported = true;
    report("main", error);
  });

  // Registration is optional: a null entry skips the step.
  if (module.registerPlatformPlugins != nullptr) {
    enterStep(RunStep::kRegistering);
    try {
      module.registerPlatformPlugins();
    } catch (...) {
      report("registerPlatformPlugins", errors::currentError());
      return ExitStatus::kUnhandledError;
    }
  }

  // Declared outside the try so the task outlives the loop that drives it.
  async::Task<> main;
  enterStep(RunStep::kMain);
  try {
    main = module.main();
  } catch (...) {
    report("main", errors::currentError());
    return ExitStatus::kUnhandledError;
  }

  enterStep(RunStep::kEventLoop);
  try {
    async::mainLoop().runUntilIdle();
  } catch (...) {
    report("the event loop", errors::currentError());
    return ExitStatus::kUnhandledError;
  }

  if (reported) {
    return ExitStatus::kUnhandledError;
  }
  // Once the loop is idle, an unfinished main can never resume.
  if (!main.done()) {
    main.abandon();
    printFinalLine(refusals::kPrefix, refusals::kMainStillWaiting);
    return ExitStatus::kUnhandledError;
  }
  return ExitStatus::kCompleted;
}

}  // namespace corvalen::host
