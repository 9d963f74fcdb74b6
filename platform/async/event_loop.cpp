#include "async/event_loop.hpp"

#include <string>
#include <utility>

#include "console/console.hpp"
#include "errors/text_form.hpp"

namespace corvalen::async {

EventLoop::EventLoop() = default;
EventLoop::~EventLoop() = default;

void EventLoop::post(Job job) {
  jobs_.push_back(std::move(job));
}

std::size_t EventLoop::runUntilIdle() {
  std::size_t ran = 0;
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

void EventLoop::reportUnhandled(const std::exception_ptr& error) {
  if (unhandled_) {
    unhandled_(error);
    return;
  }
  const errors::Description description = errors::describe(error);
  console::printErrorLine({"Unhandled asynchronous error: ", description.kind, ": ", description.text});
}

EventLoop& mainLoop() noexcept {
  static EventLoop loop;
  return loop;
}

}  // namespace corvalen::async
