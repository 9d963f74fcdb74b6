#include "host/confinement.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/landlock_abi.hpp"
#include "host/module_file.hpp"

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

// Binds the ruleset to this process, and so to all it starts. The kernel requires that the process
// can gain no privileges through a program it runs (no set-user-ID) before it confines itself.
void restrictSelf(const OpenFile& ruleset) noexcept {
  // Through syscall(), as the calls below, so that confining binds no other call at each start.
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
    return;
  }
  static_cast<void>(::syscall(SYS_landlock_restrict_self, ruleset.fd(), 0U));
}

}  // namespace

// The host runs one thread here, the one that goes on to map the module, so restricting the
// calling thread restricts everything the module runs.
void confineProcess() noexcept {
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

}  // namespace corvalen::host
