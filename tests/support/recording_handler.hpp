#pragma once

#include <exception>
#include <vector>

#include "async/event_loop.hpp"

namespace corvalen::testing {

// Installs an unhandled-error handler on the main loop that records what it is given, for as long
// as it lives.
class RecordingHandler {
 public:
  RecordingHandler()
      : previous_(async::mainLoop().setUnhandledErrorHandler(
            [this](const std::exception_ptr& error) { reports.push_back(error); })) {}
  RecordingHandler(const RecordingHandler&) = delete;
  RecordingHandler& operator=(const RecordingHandler&) = delete;
  RecordingHandler(RecordingHandler&&) = delete;
  RecordingHandler& operator=(RecordingHandler&&) = delete;
  ~RecordingHandler() { async::mainLoop().setUnhandledErrorHandler(std::move(previous_)); }

  std::vector<std::exception_ptr> reports;

 private:
  async::EventLoop::UnhandledErrorHandler previous_;
};

}  // namespace corvalen::testing
