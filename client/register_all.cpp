#include "register_all.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>

#include "console/console.hpp"
#include "errors/text_form.hpp"

namespace corvalen::registration {
namespace {

void reportFailure(std::string_view identifier, const std::string& text, std::string_view manifest) noexcept {
  // A line that cannot be written is lost; registration goes on all the same.
  static_cast<void>(console::printLine(
      {"`", identifier, "` threw an error: ", text,
       ". The app may not function as expected until you remove this plugin from ", manifest}));
}

}  // namespace

// The cancellation unwind has no exception object behind it, so the sanitizer's null-reference
// check would flag the catch clause that lets it through; it is off for this function alone.
__attribute__((no_sanitize("null"))) void registerAll(std::span<const Entry> entries,
                                                      std::string_view manifest) {
  for (const Entry& entry : entries) {
    try {
      entry.registerPlugin();
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must finish unwinding
    } catch (const std::exception& error) {
      reportFailure(entry.identifier, errors::textForm(error), manifest);
    } catch (...) {
      reportFailure(entry.identifier, errors::textForm(std::current_exception()), manifest);
    }
  }
}

}  // namespace corvalen::registration
