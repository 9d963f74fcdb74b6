#include "host/system_call_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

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

// The calls refused whatever their arguments. The README lists them with their reasons.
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
  std::array<sock_filter, 256> instructions_{};
  std::size_t size_ = 0;
};

constexpr Program buildFilter() {
  Program program;
  // Another numbering of the calls (i386's, or x32's within x86-64's) would escape every rule.
  program.add({load(kArchitecture), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
               give(failWith(EPERM))});
  program.add({load(kNumber), BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1), give(failWith(EPERM))});
  // ioctl: the command is an unsigned int, so the kernel reads only the argument's low 32 bits.
  program.add({unlessEqual(SYS_ioctl, 5), load(lowWordOfArgument(1)),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0), give(SECCOMP_RET_ALLOW),
               give(failWith(EPERM))});
  // clone: the kernel reads only the flags' low 32 bits.
  program.add({unlessEqual(SYS_clone, 4), load(lowWordOfArgument(0)),
               BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 1, 0), give(SECCOMP_RET_ALLOW),
               give(failWith(EPERM))});
  // personality: an unsigned int too.
  program.add({unlessEqual(SYS_personality, 5), load(lowWordOfArgument(0)),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLinuxPersonality, 2, 0),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAskPersonality, 1, 0), give(failWith(EPERM)),
               give(SECCOMP_RET_ALLOW)});
  for (const RefusedCall& call : kRefusedCalls) {
    program.add({unlessEqual(call.number, 1), give(failWith(call.error))});
  }
  program.add({give(SECCOMP_RET_ALLOW)});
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
