#pragma once

#include <string>

namespace corvalen::host {

// The host's terminate handler. What reaches std::terminate (a module's global constructor that
// raises, an entry declared noexcept that raises, a raise during unwinding, memory that ran out
// where nothing catches it) ends the process with one line on standard error naming the raised
// value's kind and text, as the run's final line (final_line.hpp): status 2 while a module is
// being loaded, 1 otherwise. An error whose text raises as it is read is named by its kind, with
// the words that its text could not be read. Naming memory that ran out allocates nothing, and an
// entry into the handler while it ends the process (its own line failing in a way that
// terminates) ends it at once.
void installTerminateHandler() noexcept;

// While one lives, a termination is a failure to load the module at `path`: from the loader's
// first look at the module's code to the check of its descriptor.
class LoadPhase {
 public:
  explicit LoadPhase(std::string quotedPath) noexcept;
  LoadPhase(const LoadPhase&) = delete;
  LoadPhase& operator=(const LoadPhase&) = delete;
  LoadPhase(LoadPhase&&) = delete;
  LoadPhase& operator=(LoadPhase&&) = delete;
  ~LoadPhase();

 private:
  std::string quotedPath_;
};

}  // namespace corvalen::host
