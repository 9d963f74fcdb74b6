#pragma once

#include "host/ending/exit_status.hpp"
#include "platform/abi/module_abi.hpp"

namespace corvalen::host {

// Runs a loaded module as the host does once per process: its plug-in registration, then its
// main routine, then the event loop until nothing is left to do. Unhandled asynchronous errors,
// and errors an entry raises out of its call against its contract, are reported on standard error
// as `Unhandled error in <entry>: <kind>: <message>`, the run's final line (final_line.hpp).
[[nodiscard]] ExitStatus run(const abi::ModuleDescriptor& module);

}  // namespace corvalen::host
