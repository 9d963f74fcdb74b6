#include "platform/async/unhandled_error.hpp"

#include "platform/console/console.hpp"
#include "platform/errors/text_form.hpp"

namespace corvalen::async {
namespace {

constexpr std::string_view kUnhandledIn = "Unhandled error in ";

}  // namespace

void printUnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept {
  const errors::Description description = errors::describe(error);
  // A report that cannot be written is lost; the exit status still tells.
  static_cast<void>(console::printLine(console::Stream::kError, kUnhandledIn, where, ": ", description.kind,
                                       ": ", description.text));
}

std::string unhandledReport(std::string_view where, const std::exception_ptr& error) {
  const errors::Description description = errors::describe(error);
  std::string line(kUnhandledIn);
  line.append(where).append(": ").append(description.kind).append(": ").append(description.text);
  return line;
}

}  // namespace corvalen::async
