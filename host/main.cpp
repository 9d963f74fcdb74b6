#include <csignal>
#include <span>
#include <string>
#include <variant>

#include "console/console.hpp"
#include "command_line.hpp"
#include "exit_status.hpp"
#include "module_loader.hpp"
#include "run.hpp"

namespace {

int exitWith(corvalen::host::ExitStatus status) {
  return static_cast<int>(status);
}

int badInput(std::string_view problem) {
  corvalen::console::printErrorLine({"corvalen: ", problem});
  return exitWith(corvalen::host::ExitStatus::kBadInput);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvalen::host;

  // A reader that went away costs the lines it would have read, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  const ParsedCommandLine parsed = parseCommandLine(arguments);
  if (!parsed.commandLine) {
    return badInput(parsed.problem);
  }
  if (parsed.commandLine->help) {
    corvalen::console::printLine({kUsage});
    return exitWith(ExitStatus::kCompleted);
  }

  std::string path;
  if (parsed.commandLine->modulePath) {
    path = *parsed.commandLine->modulePath;
  } else {
    auto found = bundledModulePath();
    if (const auto* failure = std::get_if<LoadFailure>(&found)) {
      return badInput(failure->reason);
    }
    path = std::move(std::get<std::string>(found));
  }

  const auto loaded = loadModule(path);
  if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
    return badInput(failure->reason);
  }
  return exitWith(run(*std::get<LoadedModule>(loaded).descriptor));
}
