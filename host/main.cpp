#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <variant>

#include "host/command_line.hpp"
#include "host/confinement/confinement.hpp"
#include "host/ending/crash_handler.hpp"
#include "host/ending/exit_status.hpp"
#include "host/ending/final_line.hpp"
#include "host/ending/termination.hpp"
#include "host/loading/module_loader.hpp"
#include "host/notification/desktop_notification.hpp"
#include "host/run.hpp"
#include "host/texts/outcome.hpp"
#include "host/texts/refusals.hpp"
#include "host/texts/run_step.hpp"
#include "host/texts/version.hpp"
#include "platform/console/console.hpp"

namespace {

using namespace corvalen::host;

int exitWith(ExitStatus status) {
  return static_cast<int>(status);
}

int refuse(const Refusal& refusal) {
  printFinalLine(refusals::kPrefix, refusal.line);
  return exitWith(ExitStatus::kBadInput);
}

// --help and --version: their output is all they are for, so output that cannot be written is
// a failure, as it is for GNU tools.
int answer(const char* text) {
  if (!corvalen::console::printLine(corvalen::console::Stream::kOut, text)) {
    return refuse(refusals::writeError(errno));
  }
  return exitWith(ExitStatus::kCompleted);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away costs the lines it would have read, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  installTerminateHandler();
  installCrashHandler();

  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  const Outcome<CommandLine> parsed = parseCommandLine(arguments);
  if (const Refusal* refusal = refusalOf(parsed)) {
    return refuse(*refusal);
  }
  const auto& commandLine = std::get<CommandLine>(parsed);
  if (commandLine.request == Request::kHelp) {
    return answer(kUsage);
  }
  if (commandLine.request == Request::kVersion) {
    const OfferedConfinement offered = offeredConfinement();
    const std::string version =
        std::string(kVersionLine) + "\n" + confinementOffered(offered.landlockAbi, offered.systemCallFilter);
    return answer(version.c_str());
  }

  DesktopNotice notice(commandLine.notify);
  showFinalLinesThrough(notice);
  Outcome<std::string> path =
      commandLine.modulePath ? Outcome<std::string>(*commandLine.modulePath) : bundledModulePath();
  if (const Refusal* refusal = refusalOf(path)) {
    return refuse(*refusal);
  }
  const auto origin = commandLine.modulePath ? refusals::Origin::kNamed : refusals::Origin::kBundled;
  auto checked = checkModule(std::get<std::string>(std::move(path)), origin);
  if (const Refusal* refusal = refusalOf(checked)) {
    return refuse(*refusal);
  }
  // From here on the module's code runs: its constructors as the loader maps it, then its entries.
  auto& module = std::get<ModuleFile>(checked);
  enterStep(RunStep::kLoading);
  if (commandLine.confine) {
    confineProcess({module.file.fd(), notice.lineDescriptor(), notice.doneDescriptor()});
  }
  const auto loaded = mapModule(module);
  if (const Refusal* refusal = refusalOf(loaded)) {
    return refuse(*refusal);
  }
  const ExitStatus status = run(*std::get<const corvalen::abi::ModuleDescriptor*>(loaded));
  enterStep(RunStep::kEnding);
  return exitWith(status);
}
