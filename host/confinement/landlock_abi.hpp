#pragma once

// The kernel's Landlock interface, as its stable ABI fixes it: the calls' arguments and the
// rights, with the ABI version that brought each. Declared here rather than taken from
// <linux/landlock.h>, whose copy on older systems stops at the first versions.
#include <cstdint>

namespace corvalen::host::landlock {

// landlock_create_ruleset's flag that asks for the highest ABI version the kernel offers.
inline constexpr unsigned kCreateRulesetVersion = 1U << 0U;

// landlock_add_rule's rule type for a file or a folder and what lies beneath it.
inline constexpr int kRulePathBeneath = 1;

// Filesystem rights.
inline constexpr std::uint64_t kExecute = 1ULL << 0U;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1U;
inline constexpr std::uint64_t kReadFile = 1ULL << 2U;
inline constexpr std::uint64_t kReadDir = 1ULL << 3U;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4U;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5U;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6U;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7U;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8U;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9U;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10U;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11U;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12U;
inline constexpr std::uint64_t kRefer = 1ULL << 13U;     // from ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14U;  // from ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15U;  // from ABI 5

// Network rights, from ABI 4.
inline constexpr std::uint64_t kBindTcp = 1ULL << 0U;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1U;

// Scopes, from ABI 6: what the process may no longer reach outside its own domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0U;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1U;

// The ABI versions that brought the rights above.
inline constexpr int kAbiRefer = 2;
inline constexpr int kAbiTruncate = 3;
inline constexpr int kAbiNetwork = 4;
inline constexpr int kAbiIoctlDev = 5;
inline constexpr int kAbiScopes = 6;

// landlock_create_ruleset's argument. A kernel of an older ABI reads the fields it knows and
// accepts the others as long as they are zero.
struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;  // from ABI 4
  std::uint64_t scoped = 0;            // from ABI 6
};

// landlock_add_rule's argument for kRulePathBeneath, packed as the kernel lays it out.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess = 0;
  std::int32_t parentFd = -1;
};

}  // namespace corvalen::host::landlock
