#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <span>

// The system calls a confined module may not make, as a seccomp program the kernel runs at each
// call. A refused call fails with an error (EPERM unless the table names another) and the process
// goes on: nothing is killed.
namespace corvalen::host {

// What keeps the file system unchanged where the module runs: Landlock, which checks paths, or,
// where it is not in force, the filter itself, which then refuses every open that could write,
// create or truncate and every call that makes, removes, renames or links a name.
enum class FileSystemGuard : unsigned char { kLandlock, kFilter };

// The most instructions the filter holds: the size of the buffer it is written into.
inline constexpr std::size_t kMostFilterInstructions = 512;
using FilterBuffer = std::array<sock_filter, kMostFilterInstructions>;

// The filter of the process whose id is `self`, as its table (system_call_table.hpp) gives it,
// written into `buffer`: a call of any other numbering than x86-64's (i386's int 0x80, x32's) is
// refused whole, so that no rule can be bypassed through another table; then sockets of every
// family, running programs, new processes, signals to any process but itself (and the ways to
// have the kernel send one: a file's owner, a terminal's master), tracing and reaching into other
// processes, truncating by a path, System V IPC and POSIX message queues, leases and fanotify,
// setting the limits, priority, affinity, scheduling or I/O priority of any process but the
// caller, pushing input into a terminal, changing its state or flushing its input, changing a
// file's flags, a file system's state, a file's mode, owner, times or extended attributes,
// io_uring, and what reaches into the kernel or the system. Its own id is known only now: the
// program built with the host holds a place for it in each rule that names it.
[[nodiscard]] std::span<const sock_filter> systemCallFilter(pid_t self, FileSystemGuard guard,
                                                            FilterBuffer& buffer) noexcept;

}  // namespace corvalen::host
