#include "platform/async/unhandled_error.hpp"

#include "platform/console/console.hpp"

namespace corvalen::async {
namespace {

constexpr std::string_view kUnhandledIn = "Unhandled error in ";

}  // namespace

UnhandledReport::UnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept
    : where_(where), description_(errors::describe(error)) {}

std::array<std::string_view, 6> UnhandledReport::pieces() const noexcept {
  return {kUnhandledIn, where_, ": ", description_.kind, ": ", description_.text};
}

void printUnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept {
  const UnhandledReport report(where, error);
  // A report that cannot be written is lost; the exit status still tells.
  static_cast<void>(console::writeLine(console::Stream::kError, report.pieces()));
}

}  // namespace corvalen::async
