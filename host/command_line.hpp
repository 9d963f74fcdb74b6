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
    "  --notify         also show what the run reports as a desktop notification\n"
    "  --no-confine     let the module write files, run programs and connect\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and the kernel's confinement, and exit\n"
    "\n"
    "Unless --no-confine is given, the kernel confines the module: it may not write,\n"
    "make or remove files, nor read devices but null, zero, full, random and\n"
    "urandom (Landlock); from Landlock ABI 4 (Linux 6.7) it may not bind or connect\n"
    "TCP sockets, and from ABI 6 (Linux 6.12) not reach abstract sockets or signal\n"
    "other processes. A seccomp filter refuses it sockets, running programs, new\n"
    "processes, System V IPC and message queues, leases, changing other processes\n"
    "or the terminal's state, io_uring, file metadata, namespaces and the kernel's\n"
    "own calls. Where the kernel lacks either, the run goes on without it.\n"
    "\n"
    "Exit status: 0 when main completes; 1 when the run ends with an error, or with\n"
    "main still waiting; 2 for bad arguments, a module that cannot be loaded, or this\n"
    "help or the version that cannot be written; 128+N when the module crashes by\n"
    "signal N.";

}  // namespace corvalen::host
