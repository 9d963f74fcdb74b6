#pragma once

namespace corvalen::host {

// The host's exit statuses.
enum class ExitStatus : int {
  kCompleted = 0,       // main completed normally
  kUnhandledError = 1,  // an asynchronous error nobody handled, or an entry that raised
  kBadInput = 2,        // bad arguments, or a module that cannot be loaded
};

}  // namespace corvalen::host
