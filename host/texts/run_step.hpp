#pragma once

// The step of the run the host is in, which a crash line names. Main thread only, read from a
// signal handler too.
namespace corvalen::host {

enum class RunStep : int {
  kStarting,     // the command line, finding and checking the module
  kLoading,      // the loader maps the module and runs its constructors; its entry
  kRegistering,  // registerPlatformPlugins
  kMain,         // main, until it first waits
  kEventLoop,    // the event loop, which resumes what waits
  kEnding,       // after the run: what the process runs as it exits
};

void enterStep(RunStep next) noexcept;
[[nodiscard]] RunStep currentStep() noexcept;

}  // namespace corvalen::host
