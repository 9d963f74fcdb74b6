#include "host/confinement/confinement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

#include "host/confinement/landlock_abi.hpp"
#include "host/confinement/system_call_filter.hpp"
#include "host/confinement/terminal_streams.hpp"
#include "host/loading/module_file.hpp"

namespace corvalen::host {
namespace {

using namespace landlock;

// Every right that changes the filesystem, with running a program: those of ABI 1, which every
// kernel with Landlock knows.
constexpr std::uint64_t kChangesOfAbi1 = kExecute | kWriteFile | kRemoveDir | kRemoveFile | kMakeChar |
                                         kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;

// Reading, which the ruleset gives back everywhere but under /dev (allowReadingAllButDev).
constexpr std::uint64_t kReading = kReadFile | kReadDir;

// The devices under /dev that the module may open: those every program may read, and /dev/null,
// which profilers and other tools open to throw their output away.
constexpr std::array<const char*, 5> kCommonDevices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                                       "/dev/urandom"};

// The highest Landlock ABI the running kernel offers; 0 where it offers none (ENOSYS), has it
// switched off (EOPNOTSUPP), or a sandbox refuses to say (EPERM).
int offeredAbi() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// What the process gives up, as far as a kernel of ABI `abi` knows it: a kernel refuses a ruleset
// that names a right it does not know, so each right is asked for only from the ABI that brought
// it. Reading is handled only where `reading` says the rules can give it back.
RulesetAttr deniedRights(int abi, bool reading) noexcept {
  RulesetAttr denied;
  denied.handledAccessFs = kChangesOfAbi1 | (reading ? kReading : 0);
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

void allow(const OpenFile& ruleset, int fd, std::uint64_t rights) noexcept {
  PathBeneathAttr rule;
  rule.allowedAccess = rights;
  rule.parentFd = fd;
  static_cast<void>(::syscall(SYS_landlock_add_rule, ruleset.fd(), kRulePathBeneath, &rule, 0U));
}

// Each entry of the root folder but /dev, and what lies beneath it, stays readable: so the loader
// still finds the module's libraries, and the module reads what it read before, but no terminal,
// input device or disk of /dev. A symbolic link gets no rule of its own: the path it leads to is
// checked. Entries are read straight into a buffer on the stack, so that this allocates nothing.
void allowReadingAllButDev(const OpenFile& ruleset, const OpenFile& root) noexcept {
  alignas(dirent64) std::array<char, 4096> entries{};
  for (;;) {
    const long got = ::syscall(SYS_getdents64, root.fd(), entries.data(), entries.size());
    if (got <= 0) {
      return;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
      at += entry->d_reclen;
      const std::string_view name(static_cast<const char*>(entry->d_name));
      if (name == "." || name == ".." || name == "dev" || entry->d_type == DT_LNK) {
        continue;
      }
      const OpenFile beneath(
          static_cast<int>(::syscall(SYS_openat, root.fd(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC)));
      struct stat status {};
      if (beneath.isOpen() && ::fstat(beneath.fd(), &status) == 0 &&
          (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) {
        allow(ruleset, beneath.fd(), S_ISDIR(status.st_mode) ? kReading : kReadFile);
      }
    }
  }
}

// The devices of kCommonDevices, to read; /dev/null to write, and to truncate where the kernel
// knows that right, so that an open with O_TRUNC (as a shell's `>` does) is allowed whatever a
// kernel makes of it on a device. A device that is missing is one nothing needs.
void allowCommonDevices(const OpenFile& ruleset, const RulesetAttr& denied) noexcept {
  for (const char* device : kCommonDevices) {
    const OpenFile file(::open(device, O_PATH | O_CLOEXEC));
    if (!file.isOpen()) {
      continue;
    }
    const bool isNull = device == kCommonDevices.front();
    const std::uint64_t rights = denied.handledAccessFs & (kReadFile | (isNull ? kWriteFile | kTruncate : 0));
    if (rights != 0) {
      allow(ruleset, file.fd(), rights);
    }
  }
}

// Binds the ruleset to this process, and so to all it starts; whether the kernel did.
bool restrictSelf(const OpenFile& ruleset) noexcept {
  return ::syscall(SYS_landlock_restrict_self, ruleset.fd(), 0U) == 0;
}

// Every capability, from every set: what a run as root (or one given capabilities) could do past
// the file modes and its own process, such as raising its scheduling, locking unlimited memory or
// reading any file, the module cannot. The user id stays: a run as root still reads what the
// modes let user 0 read. The bounding set goes first, as dropping from it takes CAP_SETPCAP, so
// that no program could give a capability back; the ambient set next, then the others. A process
// that holds none, as every other user's does, has nothing to drop and only asks.
void dropCapabilities() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held{};
  if (::syscall(SYS_capget, &header, held.data()) != 0) {
    return;
  }
  bool holdsAny = false;
  for (const __user_cap_data_struct& set : held) {
    holdsAny = holdsAny || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
  }
  if (!holdsAny) {
    return;
  }
  // Up to the last capability the kernel knows, past which it answers EINVAL.
  constexpr unsigned long kMostCapabilities = 64;
  for (unsigned long capability = 0; capability < kMostCapabilities; ++capability) {
    if (::syscall(SYS_prctl, PR_CAPBSET_DROP, capability, 0L, 0L, 0L) != 0 && errno == EINVAL) {
      break;
    }
  }
  static_cast<void>(::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L));
  const std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  static_cast<void>(::syscall(SYS_capset, &header, none.data()));
}

// The kernel requires that the process can gain no privileges through a program it runs (no
// set-user-ID) before it confines itself, by Landlock or by a filter. Through syscall(), as every
// call here, so that confining binds no other call at each start.
bool gainNoPrivileges() noexcept {
  return ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0;
}

// Whether Landlock is in force once it returns.
bool restrictWithLandlock() noexcept {
  const int abi = offeredAbi();
  if (abi == 0) {
    return false;
  }
  // Reading is handled only where the root folder can be read, so that it can be given back.
  const OpenFile root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const RulesetAttr denied = deniedRights(abi, root.isOpen());
  const OpenFile ruleset = createRuleset(denied);
  if (!ruleset.isOpen()) {
    return false;
  }
  if (root.isOpen()) {
    allowReadingAllButDev(ruleset, root);
  }
  allowCommonDevices(ruleset, denied);
  return restrictSelf(ruleset);
}

// For every thread of the process (TSYNC), though the host runs only one here. The program is
// written on the stack with this process's id, which its rules on signals name: nothing is
// allocated, and the id is asked through syscall(), as every call here.
void filterSystemCalls(FileSystemGuard guard) noexcept {
  FilterBuffer buffer{};
  const std::span<const sock_filter> filter =
      systemCallFilter(static_cast<pid_t>(::syscall(SYS_getpid)), guard, buffer);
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

// A kernel that takes filters reads the program's address before anything else it checks, so a
// null one gets EFAULT; one without them, or a sandbox that refuses them, answers otherwise.
OfferedConfinement offeredConfinement() noexcept {
  OfferedConfinement offered;
  offered.landlockAbi = offeredAbi();
  offered.systemCallFilter =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, nullptr) != 0 && errno == EFAULT;
  return offered;
}

// The host runs one thread here, the one that goes on to map the module, so restricting the
// calling thread restricts everything the module runs.
void confineProcess(std::initializer_list<int> kept) noexcept {
  closeDescriptorsBut(kept);
  ownTerminalStreams();
  dropCapabilities();
  if (!gainNoPrivileges()) {
    return;
  }
  // Where Landlock is not in force, the filter keeps the file system unchanged itself: where it
  // is, Landlock's paths decide, and /dev/null stays writable.
  const bool landlocked = restrictWithLandlock();
  filterSystemCalls(landlocked ? FileSystemGuard::kLandlock : FileSystemGuard::kFilter);
}

}  // namespace corvalen::host
