#pragma once

#include <array>
#include <exception>
#include <string_view>

#include "platform/async/event_loop.hpp"
#include "platform/errors/text_form.hpp"
#include "platform/export.hpp"

namespace corvalen::async {

// Prints the report of an error that an asynchronous routine ended with and nobody handled, as
// one line on standard error:
//   Unhandled error in <where>: <kind>: <text form>
CORVALEN_API void printUnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept;

// The same report as the pieces of its line, without the line break, for whoever prints it
// elsewhere too. Describing the error never throws.
class UnhandledReport {
 public:
  CORVALEN_API UnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept;

  [[nodiscard]] CORVALEN_API std::array<std::string_view, 6> pieces() const noexcept;

 private:
  std::string_view where_;
  errors::Description description_;
};

// Installs a handler for unhandled asynchronous errors on the main loop for as long as it lives,
// then gives the loop back the handler it replaced.
class ScopedUnhandledErrorHandler {
 public:
  explicit ScopedUnhandledErrorHandler(EventLoop::UnhandledErrorHandler handler)
      : previous_(mainLoop().setUnhandledErrorHandler(std::move(handler))) {}
  ScopedUnhandledErrorHandler(const ScopedUnhandledErrorHandler&) = delete;
  ScopedUnhandledErrorHandler& operator=(const ScopedUnhandledErrorHandler&) = delete;
  ScopedUnhandledErrorHandler(ScopedUnhandledErrorHandler&&) = delete;
  ScopedUnhandledErrorHandler& operator=(ScopedUnhandledErrorHandler&&) = delete;
  ~ScopedUnhandledErrorHandler() { mainLoop().setUnhandledErrorHandler(std::move(previous_)); }

 private:
  EventLoop::UnhandledErrorHandler previous_;
};

}  // namespace corvalen::async
