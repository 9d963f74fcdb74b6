/*
 * Parses the host's arguments from left to right into a CommandLine, returning a refusal at the
 * first bad one. Flags set fields; --module takes its path once only, either from the next
 * argument or after an equals sign. Any argument that is not an option is refused, including
 * everything after "--".
 */
#include "host/command_line.hpp"

#include <string_view>

#include "host/texts/refusals.hpp"

namespace corvalen::host {

Outcome<CommandLine> parseCommandLine(std::span<const char* const> arguments) {
  CommandLine result;
  constexpr std::string_view kModule = "--module";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      // The end of the options: anything after it is an operand, and the host takes none.
      if (i + 1 < arguments.size()) {
        return refusals::unexpectedArgument(arguments[i + 1]);
      }
      break;
    }
    if (argument == "--help" || argument == "-h" || argument == "--version") {
      // Only the first help or version flag takes effect, since it sets the request only while it
      // is still kRun: "--version -h" gives kVersion.
      if (result.request == Request::kRun) {
        result.request = argument == "--version" ? Request::kVersion : Request::kHelp;
      }
    } else if (argument == "--notify") {
      result.notify = true;
    } else if (argument == "--no-confine") {
      result.confine = false;
    } else if (argument == kModule || argument.starts_with("--module=")) {
      std::string_view path;
      if (argument == kModule) {
        if (i + 1 == arguments.size()) {
          return refusals::missingPathAfter(argument);
        }
        // The next argument becomes the path even if it starts with a dash.
        path = arguments[++i];
      } else {
        // This strips "--module=": for "--module=/a.so", substr(9) gives "/a.so".
        path = argument.substr(kModule.size() + 1);
      }
      if (path.empty()) {
        return refusals::emptyPathGivenTo(kModule);
      }
      if (result.modulePath) {
        return refusals::moreThanOne(kModule);
      }
      result.modulePath.emplace(path);
    } else if (argument.starts_with("-")) {
      return refusals::unknownOption(argument);
    } else {
      return refusals::unexpectedArgument(argument);
    }
  }
  return result;
}

}  // namespace corvalen::host
