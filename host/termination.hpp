#pragma once

#include <string>

namespace corvalen::host {

// The host's terminate handler. What reaches std::terminate (a module's global constructor that
// raises, an entry declared noexcept that raises, a raise during unwinding) ends the process with
// one line on standard error naming the raised value's kind and text: status 2 while a module is
// being loaded, 1 once it runs.
void installTerminateHandler() noexcept;

// From here on, a termination is a failure to load the module named `quotedPath`.
void terminationMeansLoadFailure(std::string quotedPath) noexcept;

// From here on, a termination ends a run.
void terminationMeansRunFailure() noexcept;

}  // namespace corvalen::host
