#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "platform/export.hpp"

namespace corvalen::async {

// The report of an asynchronous failure, queued on the loop: the error, and whether somebody
// listened for it before the loop came round to it (then the loop drops it).
struct PendingReport {
  std::exception_ptr error;
  bool observed = false;
};

// A single-threaded loop of jobs, run on the host's main thread. It also carries the handler for
// asynchronous errors that nobody listened for.
class CORVALEN_API EventLoop {
 public:
  using Job = std::function<void()>;
  using UnhandledErrorHandler = std::function<void(const std::exception_ptr&)>;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  EventLoop(EventLoop&&) = delete;
  EventLoop& operator=(EventLoop&&) = delete;
  ~EventLoop();

  // Queues a job for a later turn of the loop.
  void post(Job job);

  // Runs jobs, including those they post, until none is left. Returns how many ran.
  std::size_t runUntilIdle();

  // Installs the handler that unhandled asynchronous errors are reported to and returns the one it
  // replaces (see ScopedUnhandledErrorHandler). Without one, the loop prints the report itself,
  // as printUnhandledReport words it.
  UnhandledErrorHandler setUnhandledErrorHandler(UnhandledErrorHandler handler);

  // Queues the report of `error` for a later turn, and returns the record a listener marks when it
  // takes the error for itself. A report still unmarked when its turn comes goes to the handler.
  [[nodiscard]] std::shared_ptr<PendingReport> reportLater(std::exception_ptr error);

 private:
  std::deque<Job> jobs_;
  UnhandledErrorHandler unhandled_;
};

// The process's one event loop.
[[nodiscard]] CORVALEN_API EventLoop& mainLoop() noexcept;

// Awaitable that suspends the awaiting routine and resumes it on a later turn of the main loop.
struct NextTurn {
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> routine) const {
    mainLoop().post([routine] { routine.resume(); });
  }
  void await_resume() const noexcept {}
};

[[nodiscard]] inline NextTurn nextTurn() noexcept {
  return {};
}

}  // namespace corvalen::async
