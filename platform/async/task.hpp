#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/event_loop.hpp"
#include "platform/errors/current_error.hpp"

namespace corvalen::async {

template <class T = void>
class Task;

namespace detail {

class PromiseBase {
 public:
  // Eager: the routine runs inside its caller's call up to its first suspension.
  [[nodiscard]] std::suspend_never initial_suspend() const noexcept { return {}; }

  struct FinalAwaiter {
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    template <class Promise>
    [[nodiscard]] std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> frame) const noexcept {
      PromiseBase& promise = frame.promise();
      if (promise.continuation_) {
        return promise.continuation_;
      }
      if (promise.error_ && !promise.observed_) {
        try {
          promise.report_ = mainLoop().reportLater(promise.error_);
        } catch (...) {
          std::terminate();  // out of memory with an error to report: nothing sound is left to do
        }
      }
      if (promise.detached_) {
        frame.destroy();  // its handle is gone; nobody else will
      }
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  [[nodiscard]] FinalAwaiter final_suspend() const noexcept { return {}; }

  void unhandled_exception() noexcept { error_ = errors::currentError(); }

  // Somebody is listening for the outcome: an error it carries is theirs, not the loop's.
  void markObserved() noexcept {
    observed_ = true;
    if (report_) {
      report_->observed = true;
    }
  }

  void setContinuation(std::coroutine_handle<> continuation) noexcept {
    markObserved();
    continuation_ = continuation;
  }

  void detach() noexcept { detached_ = true; }

  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }

  void rethrowIfFailed() const {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
  std::shared_ptr<PendingReport> report_;
  bool observed_ = false;
  bool detached_ = false;
};

template <class T>
class Promise final : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  template <class U>
  void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    value_.emplace(std::forward<U>(value));
  }

  T take() {
    markObserved();
    rethrowIfFailed();
    assert(value_.has_value());
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> final : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;

  void return_void() const noexcept {}

  void take() {
    markObserved();
    rethrowIfFailed();
  }
};

}  // namespace detail

// The completion handle of an asynchronous routine. The routine starts at once, inside the call
// that creates it; an error it raises fails the handle instead of leaving that call. A failure
// nobody listens for (by awaiting the handle or asking for its result or error) is reported once,
// from the main loop, to the loop's unhandled-error handler.
//
// The handle owns the routine's frame. Dropping the handle of a routine that is still suspended
// lets the routine finish on its own; its frame goes when it does.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  // An empty handle, owning no routine.
  Task() noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  ~Task() { release(); }

  [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(frame_); }
  [[nodiscard]] bool done() const noexcept { return frame_ && frame_.done(); }

  // Listens for the outcome of a finished routine: the error it failed with, or null.
  [[nodiscard]] std::exception_ptr error() noexcept {
    assert(done());
    frame_.promise().markObserved();
    return frame_.promise().error();
  }

  // Listens for the outcome of a finished routine: its value, or its error raised again.
  T result() {
    assert(done());
    return frame_.promise().take();
  }

  // Frees the frame of a routine that is still suspended and that nothing can resume any more:
  // the loop is idle and nobody else holds the routine. Its locals are destroyed as they would be
  // by an unwinding; the handle is empty afterwards.
  void abandon() noexcept {
    if (frame_ && !frame_.done()) {
      frame_.destroy();
      frame_ = {};
    }
  }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
    [[nodiscard]] bool await_ready() const noexcept { return frame_.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      frame_.promise().setContinuation(awaiting);
    }
    T await_resume() const { return frame_.promise().take(); }

   private:
    std::coroutine_handle<promise_type> frame_;
  };

  Awaiter operator co_await() const noexcept {
    assert(valid());
    return Awaiter{frame_};
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}

  void release() noexcept {
    if (!frame_) {
      return;
    }
    if (frame_.done()) {
      frame_.destroy();
    } else {
      frame_.promise().detach();
    }
    frame_ = {};
  }

  std::coroutine_handle<promise_type> frame_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

}  // namespace detail

}  // namespace corvalen::async
