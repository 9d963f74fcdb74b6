#include "host/confinement/system_call_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace corvalen::host {
namespace {

// Calls newer than this system's headers.
constexpr std::uint32_t kFchmodat2 = 452;      // Linux 6.6
constexpr std::uint32_t kSetxattrat = 463;     // Linux 6.13
constexpr std::uint32_t kRemovexattrat = 466;  // Linux 6.13

// The bit that makes a call number x32's.
constexpr std::uint32_t kX32Bit = 0x40000000;

// Every flag of clone that makes a new namespace. CLONE_NEWTIME shares its bit with the exit
// signal in clone's flags, and only clone3 and unshare take it: both are refused whole.
constexpr std::uint32_t kNewNamespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// A thread shares everything with the process and ends with it; anything else clone makes is a
// process that could outlive the run.
constexpr std::uint32_t kThread = CLONE_THREAD;

#if defined(__SANITIZE_ADDRESS__)
#define CORVALEN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALEN_LEAK_CHECKED 1
#endif
#endif
#if defined(CORVALEN_LEAK_CHECKED)
// LeakSanitizer's check at exit runs in a tracer of its own, which it starts with exactly these
// flags: a build under the sanitizers lets that one clone through, so that it keeps its check.
constexpr std::uint32_t kLeakCheckTracer = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
#endif

// ioprio_set(2)'s "who" that names a process, which 0 then names as the caller; as in
// <linux/ioprio.h>, which the C library does not wrap.
constexpr std::uint32_t kIoprioWhoProcess = 1;

// personality(2)'s one setting left to the module, and the value that only asks.
constexpr std::uint32_t kLinuxPersonality = 0;
constexpr std::uint32_t kAskPersonality = 0xFFFFFFFF;

struct RefusedCall {
  std::uint32_t number;
  int error;
};

// The calls refused whatever their arguments; ioctl, clone, personality, fcntl and the calls that
// name a process are refused for some arguments (kRules). docs/confinement.md lists them with
// their reasons.
constexpr std::array kRefusedCalls = {
    // Sockets: no connection, datagram, netlink or raw socket of any family.
    RefusedCall{SYS_socket, EAFNOSUPPORT},
    // io_uring runs file and socket operations without passing through this filter.
    RefusedCall{SYS_io_uring_setup, ENOSYS},
    RefusedCall{SYS_io_uring_enter, ENOSYS},
    RefusedCall{SYS_io_uring_register, ENOSYS},
    // A file's mode, owner, times and extended attributes, which Landlock does not handle.
    RefusedCall{SYS_chmod, EPERM},
    RefusedCall{SYS_fchmod, EPERM},
    RefusedCall{SYS_fchmodat, EPERM},
    RefusedCall{kFchmodat2, EPERM},
    RefusedCall{SYS_chown, EPERM},
    RefusedCall{SYS_fchown, EPERM},
    RefusedCall{SYS_lchown, EPERM},
    RefusedCall{SYS_fchownat, EPERM},
    RefusedCall{SYS_utime, EPERM},
    RefusedCall{SYS_utimes, EPERM},
    RefusedCall{SYS_futimesat, EPERM},
    RefusedCall{SYS_utimensat, EPERM},
    RefusedCall{SYS_setxattr, EPERM},
    RefusedCall{SYS_lsetxattr, EPERM},
    RefusedCall{SYS_fsetxattr, EPERM},
    RefusedCall{kSetxattrat, EPERM},
    RefusedCall{SYS_removexattr, EPERM},
    RefusedCall{SYS_lremovexattr, EPERM},
    RefusedCall{SYS_fremovexattr, EPERM},
    RefusedCall{kRemovexattrat, EPERM},
    // Kernel modules and kexec.
    RefusedCall{SYS_init_module, EPERM},
    RefusedCall{SYS_finit_module, EPERM},
    RefusedCall{SYS_delete_module, EPERM},
    RefusedCall{SYS_kexec_load, EPERM},
    RefusedCall{SYS_kexec_file_load, EPERM},
    // Programs and probes in the kernel, and page faults handled in user space.
    RefusedCall{SYS_bpf, EPERM},
    RefusedCall{SYS_perf_event_open, EPERM},
    RefusedCall{SYS_userfaultfd, EPERM},
    // The kernel's keyrings.
    RefusedCall{SYS_add_key, EPERM},
    RefusedCall{SYS_request_key, EPERM},
    RefusedCall{SYS_keyctl, EPERM},
    // New processes, which could outlive the run (clone is checked for a thread, kRules), and
    // running programs, a memory file's or the host's own copy as much as any other: Landlock
    // does not check running a file that no path names. EPERM rather than fork's EAGAIN, which
    // invites a retry.
    RefusedCall{SYS_fork, EPERM},
    RefusedCall{SYS_vfork, EPERM},
    RefusedCall{SYS_execve, EACCES},
    RefusedCall{SYS_execveat, EACCES},
    // System V IPC and POSIX message queues, whose objects outlive the process that made them and
    // can be reached by another of the user's by their key or name; ENOSYS, as on a kernel built
    // without them, so that code probing for them falls back.
    RefusedCall{SYS_shmget, ENOSYS},
    RefusedCall{SYS_shmat, ENOSYS},
    RefusedCall{SYS_shmctl, ENOSYS},
    RefusedCall{SYS_semget, ENOSYS},
    RefusedCall{SYS_semop, ENOSYS},
    RefusedCall{SYS_semctl, ENOSYS},
    RefusedCall{SYS_shmdt, ENOSYS},
    RefusedCall{SYS_msgget, ENOSYS},
    RefusedCall{SYS_msgsnd, ENOSYS},
    RefusedCall{SYS_msgrcv, ENOSYS},
    RefusedCall{SYS_msgctl, ENOSYS},
    RefusedCall{SYS_semtimedop, ENOSYS},
    RefusedCall{SYS_mq_open, ENOSYS},
    RefusedCall{SYS_mq_unlink, ENOSYS},
    RefusedCall{SYS_mq_timedsend, ENOSYS},
    RefusedCall{SYS_mq_timedreceive, ENOSYS},
    RefusedCall{SYS_mq_notify, ENOSYS},
    RefusedCall{SYS_mq_getsetattr, ENOSYS},
    // Holding up other processes' opens of a file (fcntl's leases are checked in kRules).
    RefusedCall{SYS_fanotify_init, EPERM},
    // Hanging up the terminal, which ends the shell that shares it.
    RefusedCall{SYS_vhangup, EPERM},
    // New namespaces, and entering others'.
    RefusedCall{SYS_unshare, EPERM},
    RefusedCall{SYS_setns, EPERM},
    RefusedCall{SYS_clone3, ENOSYS},
    // Opening a file by its handle, past the paths that Landlock checks.
    RefusedCall{SYS_open_by_handle_at, EPERM},
    // Mounts and the root folder.
    RefusedCall{SYS_mount, EPERM},
    RefusedCall{SYS_umount2, EPERM},
    RefusedCall{SYS_pivot_root, EPERM},
    RefusedCall{SYS_chroot, EPERM},
    RefusedCall{SYS_move_mount, EPERM},
    RefusedCall{SYS_open_tree, EPERM},
    RefusedCall{SYS_fsopen, EPERM},
    RefusedCall{SYS_fsconfig, EPERM},
    RefusedCall{SYS_fsmount, EPERM},
    RefusedCall{SYS_fspick, EPERM},
    RefusedCall{SYS_mount_setattr, EPERM},
    // Swap and reboot.
    RefusedCall{SYS_swapon, EPERM},
    RefusedCall{SYS_swapoff, EPERM},
    RefusedCall{SYS_reboot, EPERM},
    // The system's clocks, host name and domain name.
    RefusedCall{SYS_settimeofday, EPERM},
    RefusedCall{SYS_clock_settime, EPERM},
    RefusedCall{SYS_clock_adjtime, EPERM},
    RefusedCall{SYS_adjtimex, EPERM},
    RefusedCall{SYS_sethostname, EPERM},
    RefusedCall{SYS_setdomainname, EPERM},
    // Accounting, quotas and the kernel's log.
    RefusedCall{SYS_acct, EPERM},
    RefusedCall{SYS_quotactl, EPERM},
    RefusedCall{SYS_quotactl_fd, EPERM},
    RefusedCall{SYS_syslog, EPERM},
    // Segments, raw I/O ports and a.out libraries.
    RefusedCall{SYS_modify_ldt, EPERM},
    RefusedCall{SYS_iopl, EPERM},
    RefusedCall{SYS_ioperm, EPERM},
    RefusedCall{SYS_uselib, EPERM},
};

// A range of ioctl commands, as the kernel reads them: 32 bits.
struct Commands {
  std::uint32_t first;
  std::uint32_t last;
};

// TCSBRK: with 0, a break on the line; with anything else, only waiting for the output to drain
// (tcdrain), which is left to the module.
constexpr std::uint32_t kSendBreak = TCSBRK;

// The terminal commands that push input into it or change its state, which the shell and every
// program after the run would inherit: termios of every generation, locking it, window size,
// exclusive use, the controlling terminal and its foreground group, flow control, modem lines,
// the software carrier, serial settings, breaks, line discipline, console redirection, hanging it
// up, and the Linux console's keyboard, display and virtual-terminal commands. As in
// <asm-generic/ioctls.h>, <linux/kd.h> and <linux/vt.h>; those sized by a structure the C library
// does not declare are given as numbers.
constexpr std::array kTerminalCommands = {
    Commands{TCSETS, TCSETSF},         // TCSETS, TCSETSW, TCSETSF
    Commands{TCSETA, TCSETAF},         // TCSETA, TCSETAW, TCSETAF
    Commands{TCXONC, TCXONC},          // flow control
    Commands{TIOCEXCL, TIOCSCTTY},     // TIOCEXCL, TIOCNXCL, TIOCSCTTY
    Commands{TIOCSPGRP, TIOCSPGRP},    // foreground group
    Commands{TIOCSTI, TIOCSTI},        // input pushed
    Commands{TIOCSWINSZ, TIOCSWINSZ},  // window size
    Commands{TIOCMBIS, TIOCMSET},      // TIOCMBIS, TIOCMBIC, TIOCMSET: modem lines
    Commands{TIOCSSOFTCAR, TIOCSSOFTCAR},
    Commands{TIOCLINUX, TIOCCONS},  // the console's line discipline, console redirection
    Commands{TIOCSSERIAL, TIOCSSERIAL},
    Commands{TIOCNOTTY, TIOCSETD},     // giving up the controlling terminal, line discipline
    Commands{TCSBRKP, TCSBRKP},        // a break of a given length
    Commands{TIOCSBRK, TIOCCBRK},      // a break begun and ended
    Commands{0x402C542B, 0x402C542D},  // TCSETS2, TCSETSW2, TCSETSF2
    Commands{0xC020542F, 0xC020542F},  // TIOCSRS485
    Commands{0x5433, 0x5435},          // TCSETX, TCSETXF, TCSETXW
    Commands{TIOCVHANGUP, TIOCVHANGUP},
    Commands{0x4B00, 0x4BFF},  // the console's keyboard and display (KD*)
    Commands{TIOCSLCKTRMIOS, TIOCSLCKTRMIOS},
    Commands{0x5600, 0x56FF},  // virtual terminals (VT_*)
};

// The words of the call record the program reads. x86-64 is little-endian: an argument's low 32
// bits come first.
constexpr std::uint32_t kArchitecture = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr std::uint32_t lowWordOfArgument(std::size_t index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

constexpr std::uint32_t failWith(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

constexpr sock_filter load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

constexpr sock_filter give(std::uint32_t action) {
  return BPF_STMT(BPF_RET | BPF_K, action);
}

// Jumps over `skip` instructions unless the accumulator is `value`.
constexpr sock_filter unlessEqual(std::uint32_t value, std::uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

// What the filter does with a call of a given number.
enum class Rule {
  kRefuse,           // fails it with the row's error
  kTerminalCommand,  // ioctl: refuses kTerminalCommands and a break, on the low 32 bits
  kCloneFlags,       // clone: a thread only, in no new namespace, on the flags' low 32 bits
  kPersonality,      // personality: lets through only Linux's own and the question
  kOwnProcess,       // lets through only the process id 0, the caller, as its first argument
  kOwnProcessOf,     // lets through only `value` (a process's kind) and 0 as the first two
  kLease,            // fcntl: refuses F_SETLEASE
};

struct CallRule {
  std::uint32_t number;
  Rule rule;
  int error;
  std::uint32_t value = 0;
};

// Every call the filter looks at, in the order of their numbers.
constexpr auto kRules = [] {
  constexpr std::array kArgumentRules = {
      CallRule{SYS_ioctl, Rule::kTerminalCommand, EPERM},
      CallRule{SYS_clone, Rule::kCloneFlags, EPERM},
      CallRule{SYS_personality, Rule::kPersonality, EPERM},
      CallRule{SYS_fcntl, Rule::kLease, EPERM},
      // Resource limits, priorities, CPU affinity, scheduling and I/O priority: the caller's own
      // only, never another process's, a process group's or a user's.
      CallRule{SYS_prlimit64, Rule::kOwnProcess, EPERM},
      CallRule{SYS_sched_setparam, Rule::kOwnProcess, EPERM},
      CallRule{SYS_sched_setscheduler, Rule::kOwnProcess, EPERM},
      CallRule{SYS_sched_setaffinity, Rule::kOwnProcess, EPERM},
      CallRule{SYS_sched_setattr, Rule::kOwnProcess, EPERM},
      CallRule{SYS_setpriority, Rule::kOwnProcessOf, EPERM, PRIO_PROCESS},
      CallRule{SYS_ioprio_set, Rule::kOwnProcessOf, EPERM, kIoprioWhoProcess},
  };
  std::array<CallRule, kRefusedCalls.size() + kArgumentRules.size()> rules{};
  std::size_t count = 0;
  for (const RefusedCall& call : kRefusedCalls) {
    rules.at(count++) = {call.number, Rule::kRefuse, call.error};
  }
  for (const CallRule& call : kArgumentRules) {
    rules.at(count++) = call;
  }
  std::sort(rules.begin(), rules.end(),
            [](const CallRule& a, const CallRule& b) { return a.number < b.number; });
  for (std::size_t i = 1; i < rules.size(); ++i) {
    if (rules.at(i - 1).number == rules.at(i).number) {
      throw "a call with two rules";
    }
  }
  return rules;
}();

// The program, as it is built.
class Program {
 public:
  constexpr void add(std::initializer_list<sock_filter> instructions) {
    for (const sock_filter& instruction : instructions) {
      instructions_.at(size_++) = instruction;
    }
  }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr const sock_filter& operator[](std::size_t index) const {
    return instructions_.at(index);
  }

 private:
  std::array<sock_filter, 512> instructions_{};
  std::size_t size_ = 0;
};

constexpr std::uint8_t jumpOver(std::size_t instructions) {
  if (instructions > 255) {
    throw "a jump farther than classic BPF reaches";
  }
  return static_cast<std::uint8_t>(instructions);
}

// The instructions that check the command in the accumulator against each range of
// kTerminalCommands, each jumping to the refusal that follows them and TCSBRK's check.
constexpr std::size_t commandChecksSize() {
  std::size_t size = 0;
  for (const Commands& commands : kTerminalCommands) {
    size += commands.first == commands.last ? 1 : 2;
  }
  return size;
}

// ioctl: the command's low 32 bits, as the kernel reads them, refused where kTerminalCommands
// holds it, and TCSBRK where it asks for a break.
constexpr void addTerminalCommandAction(Program& program, int error) {
  program.add({load(lowWordOfArgument(1))});
  // After the checks: TCSBRK's check (3 instructions), the allowing return, then the refusal.
  std::size_t left = commandChecksSize();
  const auto toRefusal = [&left](std::size_t from) { return jumpOver(left - from + 4); };
  for (const Commands& commands : kTerminalCommands) {
    if (commands.first == commands.last) {
      program.add({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, commands.first, toRefusal(1), 0)});
      left -= 1;
    } else {
      program.add({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, commands.first, 0, 1),
                   BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, commands.last, 0, toRefusal(2))});
      left -= 2;
    }
  }
  program.add({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSendBreak, 0, 2), load(lowWordOfArgument(2)),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), give(SECCOMP_RET_ALLOW), give(failWith(error))});
}

// clone: a thread, and no new namespace; under LeakSanitizer its tracer too.
constexpr void addCloneFlagsAction(Program& program, int error) {
  program.add({load(lowWordOfArgument(0))});
#if defined(CORVALEN_LEAK_CHECKED)
  program.add({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLeakCheckTracer, 2, 0)});
#endif
  program.add({BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 2, 0),
               BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kThread, 0, 1), give(SECCOMP_RET_ALLOW),
               give(failWith(error))});
}

// What a call of the rule's number gets, the accumulator holding its number.
constexpr void addAction(Program& program, const CallRule& call) {
  switch (call.rule) {
    case Rule::kRefuse: program.add({give(failWith(call.error))}); break;
    case Rule::kTerminalCommand: addTerminalCommandAction(program, call.error); break;
    case Rule::kCloneFlags: addCloneFlagsAction(program, call.error); break;
    case Rule::kOwnProcess:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                   give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Rule::kOwnProcessOf:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 3),
                   load(lowWordOfArgument(1)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                   give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Rule::kLease:
      program.add({load(lowWordOfArgument(1)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLEASE, 1, 0),
                   give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Rule::kPersonality:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLinuxPersonality, 2, 0),
                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAskPersonality, 1, 0), give(failWith(call.error)),
                   give(SECCOMP_RET_ALLOW)});
      break;
  }
}

constexpr std::size_t actionSize(const CallRule& call) {
  Program scratch;
  addAction(scratch, call);
  return scratch.size();
}

// Calls of consecutive numbers that the same rule refuses with the same error, checked as one.
struct Span {
  std::uint32_t last;
  CallRule call;  // its number the span's first
};

constexpr bool continues(const Span& span, const CallRule& next) {
  return span.call.rule == Rule::kRefuse && next.rule == Rule::kRefuse && span.call.error == next.error &&
         span.last + 1 == next.number;
}

constexpr std::size_t spanCount() {
  std::size_t count = 1;
  for (std::size_t i = 1; i < kRules.size(); ++i) {
    count += continues(Span{kRules.at(i - 1).number, kRules.at(i - 1)}, kRules.at(i)) ? 0U : 1U;
  }
  return count;
}

constexpr auto kSpans = [] {
  std::array<Span, spanCount()> spans{};
  std::size_t count = 0;
  for (const CallRule& call : kRules) {
    if (count > 0 && continues(spans.at(count - 1), call)) {
      spans.at(count - 1).last = call.number;
    } else {
      spans.at(count++) = Span{call.number, call};
    }
  }
  return spans;
}();

// The instructions that check that the accumulator is in `span` before its action.
constexpr std::size_t checkSize(const Span& span) {
  return span.call.number == span.last ? 1 : 2;
}

constexpr void addSpan(Program& program, const Span& span) {
  const std::size_t action = actionSize(span.call);
  if (span.call.number == span.last) {
    program.add({unlessEqual(span.call.number, jumpOver(action))});
  } else {
    program.add({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, span.call.number, 0, jumpOver(action + 1)),
                 BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, span.last, jumpOver(action), 0)});
  }
  addAction(program, span.call);
}

// A range of spans few enough to be looked through one by one.
constexpr std::size_t kSpansInALeaf = 4;

constexpr std::size_t treeSize(std::size_t first, std::size_t end) {
  if (end - first <= kSpansInALeaf) {
    std::size_t size = 1;  // the call none of them holds is let through
    for (std::size_t i = first; i < end; ++i) {
      size += checkSize(kSpans.at(i)) + actionSize(kSpans.at(i).call);
    }
    return size;
  }
  const std::size_t middle = first + (end - first) / 2;
  return 1 + treeSize(first, middle) + treeSize(middle, end);
}

// The spans [first, end) as a search tree on the call's number, so that every call runs a few
// comparisons rather than one for each rule: the kernel, too, runs the filter for every call
// number as it takes it, to know which calls it always lets through.
constexpr void addTree(Program& program, std::size_t first, std::size_t end) {
  if (end - first <= kSpansInALeaf) {
    for (std::size_t i = first; i < end; ++i) {
      addSpan(program, kSpans.at(i));
    }
    program.add({give(SECCOMP_RET_ALLOW)});
    return;
  }
  const std::size_t middle = first + (end - first) / 2;
  program.add({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kSpans.at(middle).call.number,
                        jumpOver(treeSize(first, middle)), 0)});
  addTree(program, first, middle);
  addTree(program, middle, end);
}

constexpr Program buildFilter() {
  Program program;
  // Another numbering of the calls (i386's, or x32's within x86-64's) would escape every rule.
  program.add({load(kArchitecture), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
               give(failWith(EPERM))});
  program.add({load(kNumber), BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1), give(failWith(EPERM))});
  addTree(program, 0, kSpans.size());
  return program;
}

constexpr Program kBuilt = buildFilter();

constexpr auto kFilter = [] {
  std::array<sock_filter, kBuilt.size()> filter{};
  for (std::size_t i = 0; i < filter.size(); ++i) {
    filter.at(i) = kBuilt[i];
  }
  return filter;
}();

}  // namespace

std::span<const sock_filter> systemCallFilter() noexcept {
  return kFilter;
}

}  // namespace corvalen::host
