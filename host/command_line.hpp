#pragma once

#include <optional>
#include <span>
#include <string>

#include "host/texts/outcome.hpp"

namespace corvalen::host {

// What the command line asks for. --help and --version print and exit whatever else is given
// (unless it is not understood); when both are given, the first one does. `--` ends the options,
// as in GNU programs: what follows it is an operand, and the host takes none.
enum class Request { kRun, kHelp, kVersion };

struct CommandLine {
  Request request = Request::kRun;
  std::optional<std::string> modulePath;  // --module PATH; otherwise the bundle's own module
  bool notify = false;                    // --notify: also show the report as a desktop notification
  bool confine = true;                    // --no-confine: run the module with every right of its user
};

// Parses the host's arguments (without the program name), or refuses those it does not understand.
[[nodiscard]] Outcome<CommandLine> parseCommandLine(std::span<const char* const> arguments);

// What --version prints first: the program and the version it was built as; then what the kernel
// gives the confinement (texts/version.hpp).
inline constexpr const char* kVersionLine = "corvalen " CORVALEN_VERSION;

// What --help prints. Every line fits 80 columns, the usage line's options too, wrapped under
// the first of them; the descriptions start in column 18, which leaves room for an option as long
// as `--no-confine`.
inline constexpr const char* kUsage =
    "usage: corvalen [--module PATH] [--notify] [--no-confine] [-h|--help]\n"
    "                [--version]\n"
    "Starts corvalen: loads its application module, registers its platform plug-ins\n"
    "and runs its main routine.\n"
    "\n"
    "  --module PATH    load the module at PATH, not the one of this program's bundle\n"
    "                   (also written --module=PATH)\n"
    "  --notify         also show what the run reports as a desktop notification\n"
    "  --no-confine     let the module write files, run programs and connect\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and the kernel's confinement, and exit\n"
    "  --               end the options; any argument after it is refused\n"
    "\n"
    "Unless --no-confine is given, the kernel confines the module. On every kernel\n"
    "with seccomp filters, the module cannot signal, trace or read the memory of\n"
    "another process, reach the notification helper, change the limits or priority\n"
    "of another process, truncate a file by path, change a file's flags or a file\n"
    "system's state, flush the shell's input, run a program, open a socket, keep a\n"
    "capability as root, or fork, and it leaves nothing behind (no IPC objects).\n"
    "Without Landlock, files still stay unchanged through the filter alone. From\n"
    "Landlock ABI 1 (Linux 5.13) it also cannot write, create, remove or rename any\n"
    "file, or read another terminal. The one exception: without Landlock, reading\n"
    "is not confined.\n"
    "\n"
    "Exit status:\n"
    "  0                main completed normally\n"
    "  1                the run ended with an error, or with main still waiting\n"
    "  2                bad arguments, a module that cannot be loaded, or help or\n"
    "                   version output that cannot be written\n"
    "  128+N            the module crashed by signal N";

}  // namespace corvalen::host
