#pragma once

#include <exception>
#include <vector>

#include "platform/async/unhandled_error.hpp"

namespace corvalen::testing {

// Records the unhandled asynchronous errors the main loop reports, for as long as it lives.
class RecordingHandler {
 public:
  std::vector<std::exception_ptr> reports;

 private:
  async::ScopedUnhandledErrorHandler installed_{
      [this](const std::exception_ptr& error) { reports.push_back(error); }};
};

}  // namespace corvalen::testing
