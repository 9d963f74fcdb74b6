#pragma once

#include <optional>
#include <span>
#include <string>

#include "outcome.hpp"

namespace corvalen::host {

struct CommandLine {
  bool help = false;
  std::optional<std::string> modulePath;  // --module PATH; otherwise the bundle's own module
};

// Parses the host's arguments (without the program name), or refuses those it does not understand.
[[nodiscard]] Outcome<CommandLine> parseCommandLine(std::span<const char* const> arguments);

inline constexpr const char* kUsage =
    "usage: corvalen [--module PATH]\n"
    "Starts corvalen: loads its application module, registers its platform plug-ins and runs its main "
    "routine.\n"
    "\n"
    "  --module PATH  load the application module at PATH instead of the one in this program's bundle\n"
    "  --help         print this help and exit\n"
    "\n"
    "Exit status: 0 when main completes, 1 when it ends with an unhandled error,\n"
    "2 for bad arguments or a module that cannot be loaded.";

}  // namespace corvalen::host
