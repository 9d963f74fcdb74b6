#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <span>

namespace corvalen::console {

// The system call that writes a gather list, as ::writev; replaced in tests.
using WriteCall = ssize_t (*)(int fd, const iovec* parts, int count);

// Writes every byte of `parts` to `fd`, resuming after a short write and after an interrupted
// call, and waiting while a non-blocking descriptor is full. Returns false when the descriptor
// cannot be written; `parts` is used up as it goes.
bool writeAll(int fd, std::span<iovec> parts, WriteCall write = &::writev) noexcept;

}  // namespace corvalen::console
