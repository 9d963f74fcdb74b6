#include "command_line.hpp"

#include <string_view>

#include "errors/one_line.hpp"

namespace corvalen::host {
namespace {

Refusal problem(std::string_view what, std::string_view argument) {
  std::string line(what);
  line += " '";
  errors::appendOneLine(line, argument);
  line += "'; try 'corvalen --help'";
  return {std::move(line)};
}

}  // namespace

Outcome<CommandLine> parseCommandLine(std::span<const char* const> arguments) {
  CommandLine result;
  constexpr std::string_view kModule = "--module";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h" || argument == "--version") {
      if (result.request == Request::kRun) {
        result.request = argument == "--version" ? Request::kVersion : Request::kHelp;
      }
    } else if (argument == kModule || argument.starts_with("--module=")) {
      std::string_view path;
      if (argument == kModule) {
        if (i + 1 == arguments.size()) {
          return problem("missing path after", argument);
        }
        path = arguments[++i];
      } else {
        path = argument.substr(kModule.size() + 1);
      }
      if (path.empty()) {
        return problem("empty path given to", kModule);
      }
      if (result.modulePath) {
        return problem("more than one", kModule);
      }
      result.modulePath.emplace(path);
    } else if (argument.starts_with("-")) {
      return problem("unknown option", argument);
    } else {
      return problem("unexpected argument", argument);
    }
  }
  return result;
}

}  // namespace corvalen::host
