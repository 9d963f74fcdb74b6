#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host/loading/module_file.hpp"
#include "host/texts/outcome.hpp"
#include "host/texts/refusals.hpp"
#include "platform/abi/module_abi.hpp"
#include "platform/integrity/module_layout.hpp"

namespace corvalen::host {

// The module inside this program's own bundle, found from the real path of the running
// executable (PREFIX/bin/corvalen gives PREFIX/lib/corvalen/...); never from the working directory
// or the library search path.
[[nodiscard]] Outcome<std::string> bundledModulePath();

// A module file as far as the loader's checks have taken it.
struct ModuleFile {
  std::string path;
  refusals::Origin origin = refusals::Origin::kNamed;
  OpenFile file;                   // the opened file, then the private copy
  struct stat status {};           // of `file`
  integrity::ModuleLayout layout;  // of `file`
  std::string loaderName;          // the name under which the loader opens the copy
  // The checksum of the copy's bytes, taken as they were copied, and the layout it followed: the
  // one read from the opened file before the copy.
  std::optional<std::uint32_t> copyChecksum;
  integrity::ModuleLayout copiedLayout;
};

// Checks the module at `path` before any of its code is mapped, in steps that each may refuse:
// open the file; check its ELF headers there, so that a file that is no module is refused before
// anything is copied; copy it into a private file, checksumming its bytes on the way; check the
// headers again and the checksum on that copy; find the name under which the system loader reaches
// the copy.
[[nodiscard]] Outcome<ModuleFile> checkModule(std::string path, refusals::Origin origin);

// Has the system loader map the checked copy (RTLD_NOW | RTLD_LOCAL), finds the module's entry and
// checks the descriptor it returns. The module stays loaded, and the copy open, for the rest of the
// process: the frames of its routines and its plug-ins' implementations live in its code, and a
// debugger reads the module through the copy.
[[nodiscard]] Outcome<const abi::ModuleDescriptor*> mapModule(ModuleFile& module);

}  // namespace corvalen::host
