#pragma once

namespace corvalen::host {

// The host's exit statuses; a crash ends the process by its signal (128+N). The README,
// docs/run.md, the manual page and --help list them in one set of words, which a test holds.
enum class ExitStatus : int {
  kCompleted = 0,       // main completed normally
  kUnhandledError = 1,  // an error nobody handled, a step of the run that raised, or main still waiting
  kBadInput = 2,        // bad arguments, or a module that cannot be loaded
};

}  // namespace corvalen::host
