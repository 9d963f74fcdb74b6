#pragma once

// The system-call filter's table: each call it looks at, what of its arguments it checks, the error
// it gives and where the rule holds, and the ioctl commands it refuses, each with its name. The
// filter (system_call_filter.cpp) is built from it when the host is compiled, which reads the names
// in no way: only docs/confinement.md's test does, which holds the docs' table to this one.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace corvalen::host::filter_table {

// Calls newer than this system's headers.
inline constexpr std::uint32_t kFchmodat2 = 452;      // Linux 6.6
inline constexpr std::uint32_t kSetxattrat = 463;     // Linux 6.13
inline constexpr std::uint32_t kRemovexattrat = 466;  // Linux 6.13

// ioprio_set(2)'s "who" that names a process, which 0 then names as the caller; as in
// <linux/ioprio.h>, which the C library does not wrap.
inline constexpr std::uint32_t kIoprioWhoProcess = 1;

// Where a rule holds: on every kernel, or only where Landlock is not in force (a kernel without
// it, with it switched off, or a sandbox that refuses it), where the filter alone keeps the file
// system unchanged.
enum class Where : std::uint8_t { kEveryKernel, kWithoutLandlock };

// What of a call's arguments the filter checks, on their low 32 bits as the kernel reads them.
enum class Check : std::uint8_t {
  kAlways,          // refused whatever its arguments
  kTracing,         // refused; a build under LeakSanitizer lets its tracer's requests through
  kThisProcess,     // refused unless its first argument is the process's own id
  kCaller,          // refused unless its first argument is 0, the caller
  kCallerOfKind,    // refused unless its first argument is `value` (a process's kind), its second 0
  kThread,          // clone: refused unless it makes a thread, in no new namespace
  kPersonality,     // refused unless Linux's own personality, or the question
  kFileControl,     // fcntl: F_SETLEASE, F_SETOWN_EX, and F_SETOWN but to the process or 0
  kCommand,         // ioctl: the commands of kTerminalCommands and kFileSystemTypes
  kTruncatingRead,  // open (flags: argument `value`): O_TRUNC with the read-only access mode
  kChangingOpen,    // open: any access mode but read-only, O_CREAT, O_TRUNC or O_TMPFILE
};

// The words docs/confinement.md gives each check, in its table's "refused when" column.
constexpr const char* checkWords(Check check) {
  switch (check) {
    case Check::kAlways: return "always";
    case Check::kTracing: return "always";
    case Check::kThisProcess: return "unless the process named is its own";
    case Check::kCaller: return "unless the process named is 0, the caller";
    case Check::kCallerOfKind: return "unless it names a process, and that is 0, the caller";
    case Check::kThread: return "unless it makes a thread in no new namespace";
    case Check::kPersonality: return "unless Linux's own (0) or the question (0xffffffff)";
    case Check::kFileControl:
      return "with `F_SETLEASE`, `F_SETOWN_EX`, or `F_SETOWN` to a process but its own or 0";
    case Check::kCommand: return "with a command named here";
    case Check::kTruncatingRead: return "with `O_TRUNC` and the read-only access mode";
    case Check::kChangingOpen:
      return "with an access mode but read-only, or `O_CREAT`, `O_TRUNC` or `O_TMPFILE`";
  }
  return "";
}

struct CallRule {
  std::uint32_t number;
  const char* name;
  Check check;
  int error;
  Where where = Where::kEveryKernel;
  std::uint32_t value = 0;
};

// Every rule, grouped as docs/confinement.md groups them; the filter sorts them by number. A call
// has at most one rule where each holds; where Landlock is not in force, its rule there replaces
// the other.
inline constexpr std::array kCallRules = {
    // Sockets: no connection, datagram, netlink or raw socket of any family.
    CallRule{SYS_socket, "socket", Check::kAlways, EAFNOSUPPORT},
    // The terminal's input and state, signals through a terminal or a socket, a file's flags and
    // a file system's state (kTerminalCommands, kFileSystemTypes); hanging the terminal up.
    CallRule{SYS_ioctl, "ioctl", Check::kCommand, EPERM},
    CallRule{SYS_vhangup, "vhangup", Check::kAlways, EPERM},
    // Programs and new processes.
    CallRule{SYS_execve, "execve", Check::kAlways, EACCES},
    CallRule{SYS_execveat, "execveat", Check::kAlways, EACCES},
    CallRule{SYS_fork, "fork", Check::kAlways, EPERM},
    CallRule{SYS_vfork, "vfork", Check::kAlways, EPERM},
    CallRule{SYS_clone, "clone", Check::kThread, EPERM},
    CallRule{SYS_clone3, "clone3", Check::kAlways, ENOSYS},
    // Signals: the process's own only.
    CallRule{SYS_kill, "kill", Check::kThisProcess, EPERM},
    CallRule{SYS_tgkill, "tgkill", Check::kThisProcess, EPERM},
    CallRule{SYS_rt_sigqueueinfo, "rt_sigqueueinfo", Check::kThisProcess, EPERM},
    CallRule{SYS_rt_tgsigqueueinfo, "rt_tgsigqueueinfo", Check::kThisProcess, EPERM},
    CallRule{SYS_tkill, "tkill", Check::kAlways, EPERM},
    CallRule{SYS_pidfd_send_signal, "pidfd_send_signal", Check::kAlways, EPERM},
    CallRule{SYS_fcntl, "fcntl", Check::kFileControl, EPERM},
    // Tracing another process and reaching into its memory or descriptors.
    CallRule{SYS_ptrace, "ptrace", Check::kTracing, EPERM},
    CallRule{SYS_process_vm_readv, "process_vm_readv", Check::kAlways, EPERM},
    CallRule{SYS_process_vm_writev, "process_vm_writev", Check::kAlways, EPERM},
    CallRule{SYS_process_madvise, "process_madvise", Check::kAlways, EPERM},
    CallRule{SYS_kcmp, "kcmp", Check::kAlways, EPERM},
    CallRule{SYS_pidfd_getfd, "pidfd_getfd", Check::kAlways, EPERM},
    // Other processes' limits, priorities, affinity, scheduling and I/O priority.
    CallRule{SYS_prlimit64, "prlimit64", Check::kCaller, EPERM},
    CallRule{SYS_sched_setparam, "sched_setparam", Check::kCaller, EPERM},
    CallRule{SYS_sched_setscheduler, "sched_setscheduler", Check::kCaller, EPERM},
    CallRule{SYS_sched_setaffinity, "sched_setaffinity", Check::kCaller, EPERM},
    CallRule{SYS_sched_setattr, "sched_setattr", Check::kCaller, EPERM},
    CallRule{SYS_setpriority, "setpriority", Check::kCallerOfKind, EPERM, Where::kEveryKernel, PRIO_PROCESS},
    CallRule{SYS_ioprio_set, "ioprio_set", Check::kCallerOfKind, EPERM, Where::kEveryKernel,
             kIoprioWhoProcess},
    // Truncating by a path: with the read right alone where Landlock is older than its ABI 3.
    CallRule{SYS_truncate, "truncate", Check::kAlways, EACCES},
    CallRule{SYS_open, "open", Check::kTruncatingRead, EACCES, Where::kEveryKernel, 1},
    CallRule{SYS_openat, "openat", Check::kTruncatingRead, EACCES, Where::kEveryKernel, 2},
    // openat2's flags are in memory, which no filter reads: ENOSYS, as on a kernel older than
    // Linux 5.6, so that code falls back to openat.
    CallRule{SYS_openat2, "openat2", Check::kAlways, ENOSYS},
    // Where Landlock is not in force: every open that could write, create or truncate, and every
    // call that makes, removes, renames or links a name.
    CallRule{SYS_open, "open", Check::kChangingOpen, EACCES, Where::kWithoutLandlock, 1},
    CallRule{SYS_openat, "openat", Check::kChangingOpen, EACCES, Where::kWithoutLandlock, 2},
    CallRule{SYS_creat, "creat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_mkdir, "mkdir", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_mkdirat, "mkdirat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_mknod, "mknod", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_mknodat, "mknodat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_unlink, "unlink", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_unlinkat, "unlinkat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_rmdir, "rmdir", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_rename, "rename", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_renameat, "renameat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_renameat2, "renameat2", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_link, "link", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_linkat, "linkat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_symlink, "symlink", Check::kAlways, EACCES, Where::kWithoutLandlock},
    CallRule{SYS_symlinkat, "symlinkat", Check::kAlways, EACCES, Where::kWithoutLandlock},
    // System V IPC and POSIX message queues: ENOSYS, as on a kernel built without them.
    CallRule{SYS_shmget, "shmget", Check::kAlways, ENOSYS},
    CallRule{SYS_shmat, "shmat", Check::kAlways, ENOSYS},
    CallRule{SYS_shmctl, "shmctl", Check::kAlways, ENOSYS},
    CallRule{SYS_shmdt, "shmdt", Check::kAlways, ENOSYS},
    CallRule{SYS_semget, "semget", Check::kAlways, ENOSYS},
    CallRule{SYS_semop, "semop", Check::kAlways, ENOSYS},
    CallRule{SYS_semtimedop, "semtimedop", Check::kAlways, ENOSYS},
    CallRule{SYS_semctl, "semctl", Check::kAlways, ENOSYS},
    CallRule{SYS_msgget, "msgget", Check::kAlways, ENOSYS},
    CallRule{SYS_msgsnd, "msgsnd", Check::kAlways, ENOSYS},
    CallRule{SYS_msgrcv, "msgrcv", Check::kAlways, ENOSYS},
    CallRule{SYS_msgctl, "msgctl", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_open, "mq_open", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_unlink, "mq_unlink", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_timedsend, "mq_timedsend", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_timedreceive, "mq_timedreceive", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_notify, "mq_notify", Check::kAlways, ENOSYS},
    CallRule{SYS_mq_getsetattr, "mq_getsetattr", Check::kAlways, ENOSYS},
    // Holding up other processes' opens (fcntl's leases are checked above).
    CallRule{SYS_fanotify_init, "fanotify_init", Check::kAlways, EPERM},
    // io_uring runs file and socket operations without passing through this filter.
    CallRule{SYS_io_uring_setup, "io_uring_setup", Check::kAlways, ENOSYS},
    CallRule{SYS_io_uring_enter, "io_uring_enter", Check::kAlways, ENOSYS},
    CallRule{SYS_io_uring_register, "io_uring_register", Check::kAlways, ENOSYS},
    // A file's mode, owner, times and extended attributes, which Landlock does not handle.
    CallRule{SYS_chmod, "chmod", Check::kAlways, EPERM},
    CallRule{SYS_fchmod, "fchmod", Check::kAlways, EPERM},
    CallRule{SYS_fchmodat, "fchmodat", Check::kAlways, EPERM},
    CallRule{kFchmodat2, "fchmodat2", Check::kAlways, EPERM},
    CallRule{SYS_chown, "chown", Check::kAlways, EPERM},
    CallRule{SYS_fchown, "fchown", Check::kAlways, EPERM},
    CallRule{SYS_lchown, "lchown", Check::kAlways, EPERM},
    CallRule{SYS_fchownat, "fchownat", Check::kAlways, EPERM},
    CallRule{SYS_utime, "utime", Check::kAlways, EPERM},
    CallRule{SYS_utimes, "utimes", Check::kAlways, EPERM},
    CallRule{SYS_futimesat, "futimesat", Check::kAlways, EPERM},
    CallRule{SYS_utimensat, "utimensat", Check::kAlways, EPERM},
    CallRule{SYS_setxattr, "setxattr", Check::kAlways, EPERM},
    CallRule{SYS_lsetxattr, "lsetxattr", Check::kAlways, EPERM},
    CallRule{SYS_fsetxattr, "fsetxattr", Check::kAlways, EPERM},
    CallRule{kSetxattrat, "setxattrat", Check::kAlways, EPERM},
    CallRule{SYS_removexattr, "removexattr", Check::kAlways, EPERM},
    CallRule{SYS_lremovexattr, "lremovexattr", Check::kAlways, EPERM},
    CallRule{SYS_fremovexattr, "fremovexattr", Check::kAlways, EPERM},
    CallRule{kRemovexattrat, "removexattrat", Check::kAlways, EPERM},
    // Kernel modules and kexec.
    CallRule{SYS_init_module, "init_module", Check::kAlways, EPERM},
    CallRule{SYS_finit_module, "finit_module", Check::kAlways, EPERM},
    CallRule{SYS_delete_module, "delete_module", Check::kAlways, EPERM},
    CallRule{SYS_kexec_load, "kexec_load", Check::kAlways, EPERM},
    CallRule{SYS_kexec_file_load, "kexec_file_load", Check::kAlways, EPERM},
    // Programs and probes in the kernel, and page faults handled in user space.
    CallRule{SYS_bpf, "bpf", Check::kAlways, EPERM},
    CallRule{SYS_perf_event_open, "perf_event_open", Check::kAlways, EPERM},
    CallRule{SYS_userfaultfd, "userfaultfd", Check::kAlways, EPERM},
    // The kernel's keyrings.
    CallRule{SYS_add_key, "add_key", Check::kAlways, EPERM},
    CallRule{SYS_request_key, "request_key", Check::kAlways, EPERM},
    CallRule{SYS_keyctl, "keyctl", Check::kAlways, EPERM},
    // New namespaces, and entering others' (clone's flags are checked above).
    CallRule{SYS_unshare, "unshare", Check::kAlways, EPERM},
    CallRule{SYS_setns, "setns", Check::kAlways, EPERM},
    // Opening a file by its handle, past the paths that Landlock checks.
    CallRule{SYS_open_by_handle_at, "open_by_handle_at", Check::kAlways, EPERM},
    // Mounts and the root folder.
    CallRule{SYS_mount, "mount", Check::kAlways, EPERM},
    CallRule{SYS_umount2, "umount2", Check::kAlways, EPERM},
    CallRule{SYS_pivot_root, "pivot_root", Check::kAlways, EPERM},
    CallRule{SYS_chroot, "chroot", Check::kAlways, EPERM},
    CallRule{SYS_move_mount, "move_mount", Check::kAlways, EPERM},
    CallRule{SYS_open_tree, "open_tree", Check::kAlways, EPERM},
    CallRule{SYS_fsopen, "fsopen", Check::kAlways, EPERM},
    CallRule{SYS_fsconfig, "fsconfig", Check::kAlways, EPERM},
    CallRule{SYS_fsmount, "fsmount", Check::kAlways, EPERM},
    CallRule{SYS_fspick, "fspick", Check::kAlways, EPERM},
    CallRule{SYS_mount_setattr, "mount_setattr", Check::kAlways, EPERM},
    // Swap and reboot.
    CallRule{SYS_swapon, "swapon", Check::kAlways, EPERM},
    CallRule{SYS_swapoff, "swapoff", Check::kAlways, EPERM},
    CallRule{SYS_reboot, "reboot", Check::kAlways, EPERM},
    // The system's clocks, host name and domain name.
    CallRule{SYS_settimeofday, "settimeofday", Check::kAlways, EPERM},
    CallRule{SYS_clock_settime, "clock_settime", Check::kAlways, EPERM},
    CallRule{SYS_clock_adjtime, "clock_adjtime", Check::kAlways, EPERM},
    CallRule{SYS_adjtimex, "adjtimex", Check::kAlways, EPERM},
    CallRule{SYS_sethostname, "sethostname", Check::kAlways, EPERM},
    CallRule{SYS_setdomainname, "setdomainname", Check::kAlways, EPERM},
    // Accounting, quotas and the kernel's log.
    CallRule{SYS_acct, "acct", Check::kAlways, EPERM},
    CallRule{SYS_quotactl, "quotactl", Check::kAlways, EPERM},
    CallRule{SYS_quotactl_fd, "quotactl_fd", Check::kAlways, EPERM},
    CallRule{SYS_syslog, "syslog", Check::kAlways, EPERM},
    // Personalities but Linux's own.
    CallRule{SYS_personality, "personality", Check::kPersonality, EPERM},
    // Segments, raw I/O ports and a.out libraries.
    CallRule{SYS_modify_ldt, "modify_ldt", Check::kAlways, EPERM},
    CallRule{SYS_iopl, "iopl", Check::kAlways, EPERM},
    CallRule{SYS_ioperm, "ioperm", Check::kAlways, EPERM},
    CallRule{SYS_uselib, "uselib", Check::kAlways, EPERM},
};

// A range of ioctl commands, as the kernel reads them (32 bits), and their names, one word each.
struct Commands {
  std::uint32_t first;
  std::uint32_t last;
  const char* names;
};

// TCSBRK: with 0, a break on the line; with anything else, only waiting for the output to drain
// (tcdrain), which is left to the module. TCFLSH: refused but for TCOFLUSH, which throws away only
// what the module wrote and the terminal has not yet sent.
inline constexpr Commands kSendBreak{TCSBRK, TCSBRK, "TCSBRK"};
inline constexpr Commands kFlush{TCFLSH, TCFLSH, "TCFLSH"};

// The ioctl commands refused whatever their argument: those that push input into a terminal or
// change its state, which the shell and every program after the run would inherit (termios of
// every generation, locking it, window size, exclusive use, the controlling terminal and its
// foreground group, flow control, modem lines, the software carrier, serial settings, breaks,
// line discipline, console redirection, hanging it up, and the Linux console's keyboard, display
// and virtual-terminal commands); those that send a signal through a terminal's master (TIOCSIG)
// or name the process a socket signals (FIOSETOWN, SIOCSPGRP). As in <asm-generic/ioctls.h>,
// <linux/kd.h>, <linux/vt.h> and <linux/sockios.h>; those sized by a structure the C library does
// not declare are given as numbers.
inline constexpr std::array kTerminalCommands = {
    Commands{TCSETS, TCSETSF, "TCSETS TCSETSW TCSETSF"},
    Commands{TCSETA, TCSETAF, "TCSETA TCSETAW TCSETAF"},
    Commands{TCXONC, TCXONC, "TCXONC"},
    Commands{TIOCEXCL, TIOCSCTTY, "TIOCEXCL TIOCNXCL TIOCSCTTY"},
    Commands{TIOCSPGRP, TIOCSPGRP, "TIOCSPGRP"},
    Commands{TIOCSTI, TIOCSTI, "TIOCSTI"},
    Commands{TIOCSWINSZ, TIOCSWINSZ, "TIOCSWINSZ"},
    Commands{TIOCMBIS, TIOCMSET, "TIOCMBIS TIOCMBIC TIOCMSET"},
    Commands{TIOCSSOFTCAR, TIOCSSOFTCAR, "TIOCSSOFTCAR"},
    Commands{TIOCLINUX, TIOCCONS, "TIOCLINUX TIOCCONS"},
    Commands{TIOCSSERIAL, TIOCSSERIAL, "TIOCSSERIAL"},
    Commands{TIOCNOTTY, TIOCSETD, "TIOCNOTTY TIOCSETD"},
    Commands{TCSBRKP, TCSBRKP, "TCSBRKP"},
    Commands{TIOCSBRK, TIOCCBRK, "TIOCSBRK TIOCCBRK"},
    Commands{0x402C542B, 0x402C542D, "TCSETS2 TCSETSW2 TCSETSF2"},
    Commands{0xC020542F, 0xC020542F, "TIOCSRS485"},
    Commands{0x5433, 0x5435, "TCSETX TCSETXF TCSETXW"},
    Commands{0x40045436, 0x40045436, "TIOCSIG"},
    Commands{TIOCVHANGUP, TIOCVHANGUP, "TIOCVHANGUP"},
    Commands{0x4B00, 0x4BFF, "KD*"},
    Commands{TIOCSLCKTRMIOS, TIOCSLCKTRMIOS, "TIOCSLCKTRMIOS"},
    Commands{0x5600, 0x56FF, "VT_*"},
    Commands{0x8901, 0x8902, "FIOSETOWN SIOCSPGRP"},
};

// An ioctl type (the command's bits 8 to 15) whose every command is refused but the reads of
// kFileSystemReads: the file systems' own, which set a file's flags and attributes (FS_IOC_SETFLAGS,
// FS_IOC_FSSETXATTR, FS_IOC_SETVERSION, fs-verity, encryption policies and keys) and a file
// system's state (FIFREEZE, FITHAW, FITRIM, FS_IOC_SETFSLABEL, shutting it down, resizing it,
// defragmenting it, its subvolumes, snapshots and devices), on any descriptor: the kernel checks
// the file's owner for most of them, not what it was opened for. Their direction bits do not tell
// a change from a read: EXT4_IOC_SHUTDOWN and FS_IOC_SET_ENCRYPTION_POLICY are encoded as reads.
struct CommandType {
  std::uint32_t type;
  const char* name;
};

// Each with its name and those of the commands docs/confinement.md gives as its examples.
inline constexpr std::array kFileSystemTypes = {
    // FS_IOC_*, ext4's EXT4_IOC_*, fs-verity, encryption policies and keys
    CommandType{'f', "'f' FS_IOC_SETFLAGS FS_IOC_ENABLE_VERITY"}, CommandType{'v', "'v' FS_IOC_SETVERSION"},
    // XFS's own, and shutting a file system down
    CommandType{'X', "'X' FS_IOC_FSSETXATTR FIFREEZE FITHAW FITRIM"},
    // Btrfs's own, FICLONE, FICLONERANGE, FIDEDUPERANGE
    CommandType{0x94, "0x94 FS_IOC_SETFSLABEL"}, CommandType{0xF5, "0xf5"},  // F2FS's own
};

// The reads of those types that stay allowed: a file's flags and attributes, its extents, its
// version and its file system's label.
inline constexpr std::array kFileSystemReads = {
    Commands{0x80086601, 0x80086601, "FS_IOC_GETFLAGS"},
    Commands{0x801C581F, 0x801C581F, "FS_IOC_FSGETXATTR"},
    Commands{0xC020660B, 0xC020660B, "FS_IOC_FIEMAP"},
    Commands{0x80087601, 0x80087601, "FS_IOC_GETVERSION"},
    Commands{0x81009431, 0x81009431, "FS_IOC_GETFSLABEL"},
};

}  // namespace corvalen::host::filter_table
