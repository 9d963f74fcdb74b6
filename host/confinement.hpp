#pragma once

namespace corvalen::host {

// Has the kernel (Landlock) take from this process, and from all it starts, the rights the module
// has no use for: writing files, running programs, opening connections. Best effort: where the
// kernel offers no Landlock, or a sandbox refuses it, the run goes on unconfined, silently.
void confineProcess() noexcept;

}  // namespace corvalen::host
