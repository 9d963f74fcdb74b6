#include "async/unhandled_error.hpp"

#include "console/console.hpp"
#include "errors/text_form.hpp"

namespace corvalen::async {

void printUnhandledReport(std::string_view where, const std::exception_ptr& error) noexcept {
  const errors::Description description = errors::describe(error);
  // A report that cannot be written is lost; the exit status still tells.
  static_cast<void>(
      console::printErrorLine("Unhandled error in ", where, ": ", description.kind, ": ", description.text));
}

}  // namespace corvalen::async
