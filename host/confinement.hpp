#pragma once

namespace corvalen::host {

// Has the kernel (Landlock) take from this process, and from all it starts, the rights the module
// has no use for: changing the filesystem in any way (writing, truncating, making, removing or
// renaming files and folders, device ioctls), running programs, and, as far as the kernel knows
// them, binding and connecting TCP sockets (ABI 4), reaching abstract Unix sockets and signalling
// processes outside its own domain (ABI 6). Reading stays allowed, what is already open keeps
// working, and /dev/null stays writable. Best effort: where the kernel offers no Landlock, or a
// sandbox refuses it, the run goes on unconfined, silently.
void confineProcess() noexcept;

}  // namespace corvalen::host
