#pragma once

#include <linux/filter.h>

#include <span>

// The system calls a confined module may not make, as a seccomp program the kernel runs at each
// call. A refused call fails with an error (EPERM unless the table names another) and the process
// goes on: nothing is killed.
namespace corvalen::host {

// The filter: a call of any other numbering than x86-64's (i386's int 0x80, x32's) is refused
// whole, so that no rule below can be bypassed through another table; then sockets of every
// family (EAFNOSUPPORT), running programs (EACCES), new processes (fork, vfork, clone without
// CLONE_THREAD), System V IPC and POSIX message queues (ENOSYS), leases and fanotify, setting the
// limits, priority, affinity, scheduling or I/O priority of any process but the caller,
// pushing input into a terminal or changing its state (the ioctl's command on its low 32 bits, as
// the kernel reads it) and hanging it up, io_uring (ENOSYS, so that code probing for it falls
// back), changing a file's mode, owner, times or extended attributes, and what reaches into the
// kernel or the system: modules, kexec, BPF, perf, userfaultfd, keyrings, new namespaces (clone3
// gets ENOSYS, so that the C library falls back to clone, whose flags are checked), handles,
// mounts, swap, reboot, the clocks, host and domain names, accounting, quotas, the kernel's log,
// personalities other than Linux's, and raw I/O.
[[nodiscard]] std::span<const sock_filter> systemCallFilter() noexcept;

}  // namespace corvalen::host
