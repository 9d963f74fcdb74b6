/*
 * Runs a first-in, first-out queue of jobs on one thread. Reports of unhandled asynchronous errors
 * are queued as jobs of their own, so a listener can still claim an error before its turn comes.
 */
#include "platform/async/event_loop.hpp"

#include <string>
#include <utility>

#include "platform/async/unhandled_error.hpp"

namespace corvalen::async {

EventLoop::EventLoop() = default;
EventLoop::~EventLoop() = default;

void EventLoop::post(Job job) {
  jobs_.push_back(std::move(job));
}

std::size_t EventLoop::runUntilIdle() {
  std::size_t ran = 0;
  // The queue is tested on each turn, so jobs posted by a running job also run in this call.
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
    ++ran;
  }
  return ran;
}

EventLoop::UnhandledErrorHandler EventLoop::setUnhandledErrorHandler(UnhandledErrorHandler handler) {
  return std::exchange(unhandled_, std::move(handler));
}

std::shared_ptr<PendingReport> EventLoop::reportLater(std::exception_ptr error) {
  auto report = std::make_shared<PendingReport>(PendingReport{std::move(error)});
  post([this, report] {
    // A listener claimed it first; nothing is reported.
    if (report->observed) {
      return;
    }
    report->observed = true;
    if (unhandled_) {
      unhandled_(report->error);
    } else {
      printUnhandledReport("an asynchronous routine", report->error);
    }
  });
  return report;
}

EventLoop& mainLoop() noexcept {
  static EventLoop loop;
  return loop;
}

}  // namespace corvalen::async
