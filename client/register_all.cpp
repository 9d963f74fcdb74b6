/*
 * Runs each plug-in's registration in order and catches whatever it raises, printing one console
 * line that names the plug-in and the manifest, so one failing plug-in never stops the entries
 * after it.
 */
#include "client/register_all.hpp"

#include <exception>
#include <string>

#include "platform/console/console.hpp"
#include "platform/errors/current_error.hpp"
#include "platform/errors/text_form.hpp"

namespace corvalen::registration {
namespace {

void reportFailure(std::string_view identifier, const std::string& text, std::string_view manifest) noexcept {
  // A line that cannot be written is lost; registration goes on all the same.
  static_cast<void>(console::printLine(
      console::Stream::kOut, "`", identifier, "` threw an error: ", text,
      ". The app may not function as expected until you remove this plugin from ", manifest));
}

}  // namespace

void registerAll(std::span<const Entry> entries, std::string_view manifest) {
  for (const Entry& entry : entries) {
    try {
      entry.registerPlugin();
    } catch (const std::exception& error) {
      reportFailure(entry.identifier, errors::textForm(error), manifest);
    } catch (...) {
      // A raised value that is not a std::exception still gets a text form, taken from the current
      // exception while inside this handler.
      reportFailure(entry.identifier, errors::textForm(errors::currentError()), manifest);
    }
  }
}

}  // namespace corvalen::registration
