#pragma once

#include <string>

#include "abi/module_abi.hpp"
#include "outcome.hpp"

namespace corvalen::host {

// The module inside this program's own bundle, found from the real path of the running
// executable; never from the working directory or the library search path.
[[nodiscard]] Outcome<std::string> bundledModulePath();

// Loads the module at `path` (RTLD_NOW | RTLD_LOCAL), checks its entry and ABI version, and gives
// its descriptor. The module stays loaded for the rest of the process: the frames of its routines
// and its plug-ins' implementations live in its code.
[[nodiscard]] Outcome<const abi::ModuleDescriptor*> loadModule(const std::string& path);

}  // namespace corvalen::host
