#pragma once

#include <initializer_list>

namespace corvalen::host {

// The most descriptors above the standard streams that the host keeps open for itself.
inline constexpr int kMostKeptDescriptors = 4;

// Has the kernel take from this process the rights the module has no use for, best effort each,
// silently where the kernel or a sandbox refuses:
// - descriptors above the standard streams are closed, but those the host keeps (`kept`);
// - a standard stream that is a terminal is reopened as a description of its own
//   (terminal_streams.hpp);
// - every capability, from each of its sets and the bounding set: a run as root keeps user id 0,
//   and with it only what the file modes give that user;
// - Landlock: changing the filesystem in any way (writing, truncating, making, removing or
//   renaming files and folders, device ioctls), running programs, reading under /dev but its
//   common devices, and, as far as the kernel knows them, binding and connecting TCP sockets
//   (ABI 4), reaching abstract Unix sockets and signalling processes outside its own domain
//   (ABI 6). Reading elsewhere stays allowed, what is already open keeps working, and /dev/null
//   stays writable;
// - a system-call filter (system_call_filter.hpp): sockets, programs, new processes, signals to
//   any process but itself, tracing and reaching into other processes, truncating by a path, IPC
//   that outlives the run, other processes' limits and priorities, the terminal's state and its
//   input, a file's flags and a file system's state, io_uring, file metadata and what reaches into
//   the kernel or the system; where Landlock is not in force, every open that could change a file
//   and every call that makes, removes, renames or links a name.
void confineProcess(std::initializer_list<int> kept) noexcept;

// What the running kernel gives the confinement, as it would be asked for now: the Landlock ABI
// (0: none, switched off, or refused by a sandbox), and whether it takes a system-call filter.
// Asks the kernel, and changes nothing.
struct OfferedConfinement {
  int landlockAbi = 0;
  bool systemCallFilter = false;
};
[[nodiscard]] OfferedConfinement offeredConfinement() noexcept;

}  // namespace corvalen::host
