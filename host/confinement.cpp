#include "host/confinement.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <span>

#include "host/landlock_abi.hpp"
#include "host/module_file.hpp"
#include "host/system_call_filter.hpp"

namespace corvalen::host {
namespace {

using namespace landlock;

// Every right that changes the filesystem, with running a program: those of ABI 1, which every
// kernel with Landlock knows.
constexpr std::uint64_t kChangesOfAbi1 = kExecute | kWriteFile | kRemoveDir | kRemoveFile | kMakeChar |
                                         kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;

// The highest Landlock ABI the running kernel offers; 0 where it offers none (ENOSYS), has it
// switched off (EOPNOTSUPP), or a sandbox refuses to say (EPERM).
int offeredAbi() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// What the process gives up, as far as a kernel of ABI `abi` knows it: a kernel refuses a ruleset
// that names a right it does not know, so each right is asked for only from the ABI that brought
// it. The module reads what it likes: reading is not handled, so it stays allowed.
RulesetAttr deniedRights(int abi) noexcept {
  RulesetAttr denied;
  denied.handledAccessFs = kChangesOfAbi1;
  if (abi >= kAbiRefer) {
    denied.handledAccessFs |= kRefer;
  }
  if (abi >= kAbiTruncate) {
    denied.handledAccessFs |= kTruncate;
  }
  if (abi >= kAbiIoctlDev) {
    denied.handledAccessFs |= kIoctlDev;
  }
  if (abi >= kAbiNetwork) {
    denied.handledAccessNet = kBindTcp | kConnectTcp;
  }
  if (abi >= kAbiScopes) {
    denied.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  }
  return denied;
}

OpenFile createRuleset(const RulesetAttr& denied) noexcept {
  return OpenFile(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &denied, sizeof denied, 0U)));
}

// The one thing left writable: /dev/null, which profilers and other tools open to throw their
// output away; truncating it too, where the kernel knows that right, so that an open with O_TRUNC
// (as a shell's `>` does) is allowed whatever a kernel makes of it on a device. Where /dev/null is
// missing, nothing needs it.
void allowWritingDevNull(const OpenFile& ruleset, const RulesetAttr& denied) noexcept {
  const OpenFile devNull(::open("/dev/null", O_PATH | O_CLOEXEC));
  if (!devNull.isOpen()) {
    return;
  }
  PathBeneathAttr rule;
  rule.allowedAccess = kWriteFile | (denied.handledAccessFs & kTruncate);
  rule.parentFd = devNull.fd();
  static_cast<void>(::syscall(SYS_landlock_add_rule, ruleset.fd(), kRulePathBeneath, &rule, 0U));
}

// Binds the ruleset to this process, and so to all it starts.
void restrictSelf(const OpenFile& ruleset) noexcept {
  static_cast<void>(::syscall(SYS_landlock_restrict_self, ruleset.fd(), 0U));
}

// The kernel requires that the process can gain no privileges through a program it runs (no
// set-user-ID) before it confines itself, by Landlock or by a filter. Through syscall(), as every
// call here, so that confining binds no other call at each start.
bool gainNoPrivileges() noexcept {
  return ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0;
}

void restrictWithLandlock() noexcept {
  const int abi = offeredAbi();
  if (abi == 0) {
    return;
  }
  const RulesetAttr denied = deniedRights(abi);
  const OpenFile ruleset = createRuleset(denied);
  if (!ruleset.isOpen()) {
    return;
  }
  allowWritingDevNull(ruleset, denied);
  restrictSelf(ruleset);
}

// For every thread of the process (TSYNC), though the host runs only one here.
void filterSystemCalls() noexcept {
  const std::span<const sock_filter> filter = systemCallFilter();
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter*>(filter.data())};
  static_cast<void>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program));
}

// Closes every descriptor above the standard streams but those in `kept`: what the process was
// started with (a socket, a terminal, a file of the parent's) is not the module's to use.
void closeDescriptorsBut(std::initializer_list<int> kept) noexcept {
  std::array<unsigned, kMostKeptDescriptors> sorted{};
  std::size_t count = 0;
  for (const int fd : kept) {
    if (fd > STDERR_FILENO && count < sorted.size()) {
      // In order as they come: a handful at most.
      std::size_t at = count++;
      for (; at > 0 && sorted.at(at - 1) > static_cast<unsigned>(fd); --at) {
        sorted.at(at) = sorted.at(at - 1);
      }
      sorted.at(at) = static_cast<unsigned>(fd);
    }
  }
  unsigned first = STDERR_FILENO + 1;
  for (const unsigned fd : std::span(sorted).first(count)) {
    if (fd > first) {
      static_cast<void>(::syscall(SYS_close_range, first, fd - 1, 0U));
    }
    first = fd + 1;
  }
  static_cast<void>(::syscall(SYS_close_range, first, ~0U, 0U));
}

}  // namespace

// The host runs one thread here, the one that goes on to map the module, so restricting the
// calling thread restricts everything the module runs.
void confineProcess(std::initializer_list<int> kept) noexcept {
  closeDescriptorsBut(kept);
  if (!gainNoPrivileges()) {
    return;
  }
  restrictWithLandlock();
  filterSystemCalls();
}

}  // namespace corvalen::host
