#pragma once

#include <string>
#include <variant>

#include "abi/module_abi.hpp"

namespace corvalen::host {

// A loaded application module. The module stays loaded for the rest of the process: the frames
// of its routines and its plug-ins' implementations live in its code.
struct LoadedModule {
  std::string path;
  const ModuleDescriptor* descriptor = nullptr;
};

// Why a module could not be loaded, in one line.
struct LoadFailure {
  std::string reason;
};

// The module inside this program's own bundle, found from the real path of the running
// executable; never from the working directory or the library search path.
[[nodiscard]] std::variant<std::string, LoadFailure> bundledModulePath();

// Loads the module at `path` (RTLD_NOW | RTLD_LOCAL) and checks its entry and ABI version.
[[nodiscard]] std::variant<LoadedModule, LoadFailure> loadModule(const std::string& path);

}  // namespace corvalen::host
