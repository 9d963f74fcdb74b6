#include "host/system_call_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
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

// personality(2)'s one setting left to the module, and the value that only asks.
constexpr std::uint32_t kLinuxPersonality = 0;
constexpr std::uint32_t kAskPersonality = 0xFFFFFFFF;

struct RefusedCall {
  std::uint32_t number;
  int error;
};

// The calls refused whatever their arguments; ioctl, clone and personality are refused for some
// arguments (kRules). The README lists them with their reasons.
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
  kTerminalCommand,  // ioctl: refuses TIOCSTI and TIOCLINUX, on the command's low 32 bits
  kCloneFlags,       // clone: refuses a new namespace, on the flags' low 32 bits
  kPersonality,      // personality: lets through only Linux's own and the question
};

struct CallRule {
  std::uint32_t number;
  Rule rule;
  int error;
};

// Every call the filter looks at, in the order of their numbers.
constexpr auto kRules = [] {
  std::array<CallRule, kRefusedCalls.size() + 3> rules{};
  std::size_t count = 0;
  for (const RefusedCall& call : kRefusedCalls) {
    rules.at(count++) = {call.number, Rule::kRefuse, call.error};
  }
  rules.at(count++) = {SYS_ioctl, Rule::kTerminalCommand, EPERM};
  rules.at(count++) = {SYS_clone, Rule::kCloneFlags, EPERM};
  rules.at(count++) = {SYS_personality, Rule::kPersonality, EPERM};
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

// What a call of the rule's number gets, the accumulator holding its number.
constexpr void addAction(Program& program, const CallRule& call) {
  switch (call.rule) {
    case Rule::kRefuse: program.add({give(failWith(call.error))}); break;
    case Rule::kTerminalCommand:
      program.add({load(lowWordOfArgument(1)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0),
                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0), give(SECCOMP_RET_ALLOW),
                   give(failWith(call.error))});
      break;
    case Rule::kCloneFlags:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 1, 0),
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

constexpr std::uint8_t jumpOver(std::size_t instructions) {
  if (instructions > 255) {
    throw "a jump farther than classic BPF reaches";
  }
  return static_cast<std::uint8_t>(instructions);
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
