#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvalen::host {

// Reads the ELF header and the program headers of the open file `fd`, `size` bytes long, and says
// what keeps it from being a module this host can load: not ELF; not 64-bit little-endian x86-64;
// not a shared object; a program header table outside the file or with entries of the wrong
// size; a loadable segment whose bytes lie outside the file. The system loader maps segments as
// their headers say, and touching a page past the end of the file kills the process, so these are
// checked before the loader sees the file. Returns nothing for a file that passes.
[[nodiscard]] std::optional<std::string> elfProblem(int fd, off_t size);

}  // namespace corvalen::host
