#pragma once

#include <string>

#include "host/outcome.hpp"
#include "host/refusals.hpp"
#include "platform/abi/module_abi.hpp"

namespace corvalen::host {

// The module inside this program's own bundle, found from the real path of the running
// executable (PREFIX/bin/corvalen gives PREFIX/lib/corvalen/...); never from the working directory
// or the library search path.
[[nodiscard]] Outcome<std::string> bundledModulePath();

// Loads the module at `path` and gives its descriptor, in the steps that each may refuse: open the
// file; copy it into a sealed memory file; check its ELF headers and its checksum on that copy;
// have the system loader map the copy (RTLD_NOW | RTLD_LOCAL); find the module's entry; check the
// descriptor it returns. The module stays loaded, and the copy open, for the rest of the process:
// the frames of its routines and its plug-ins' implementations live in its code, and a debugger
// reads the module through the copy.
[[nodiscard]] Outcome<const abi::ModuleDescriptor*> loadModule(const std::string& path,
                                                               refusals::Origin origin);

}  // namespace corvalen::host
