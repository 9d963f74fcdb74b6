// Runs a program as on a kernel without Landlock or without seccomp filters, or in a sandbox that
// refuses them: a seccomp filter of this launcher's makes the calls named fail with the error
// given, then the program is started in place of this one (same process, same parent).
//   confinement_refused CALLS ERROR PROGRAM [ARG...]
// CALLS is "landlock" (its three calls), "restrict_self" (only Landlock's last step refused),
// "seccomp" (installing a filter, as the program's own would be), "both" (Landlock's calls and
// seccomp's) or "no_new_privs" (prctl's PR_SET_NO_NEW_PRIVS, which this launcher has set already); ERROR is
// ENOSYS, EOPNOTSUPP, EPERM, EINVAL or EACCES. Status 125 and one line on standard error when it cannot.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr int kCannot = 125;

int errorNamed(std::string_view name) {
  for (const auto& [error, text] :
       {std::pair{ENOSYS, "ENOSYS"}, std::pair{EOPNOTSUPP, "EOPNOTSUPP"}, std::pair{EPERM, "EPERM"},
        std::pair{EINVAL, "EINVAL"}, std::pair{EACCES, "EACCES"}}) {
    if (name == text) {
      return error;
    }
  }
  return 0;
}

std::vector<std::uint32_t> callsNamed(std::string_view name) {
  std::vector<std::uint32_t> landlock = {SYS_landlock_create_ruleset, SYS_landlock_add_rule,
                                         SYS_landlock_restrict_self};
  if (name == "landlock") {
    return landlock;
  }
  if (name == "restrict_self") {
    return {SYS_landlock_restrict_self};
  }
  if (name == "seccomp") {
    return {SYS_seccomp};
  }
  if (name == "no_new_privs") {
    return {SYS_prctl};
  }
  if (name == "both") {
    std::vector<std::uint32_t> both = landlock;
    both.push_back(SYS_seccomp);
    return both;
  }
  return {};
}

// Fails `calls` with `error`, lets every other call through. A call of another architecture's
// numbering is let through as well: the program runs as x86-64.
std::vector<sock_filter> refusing(const std::vector<std::uint32_t>& calls, int error) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // prctl is refused only for PR_SET_NO_NEW_PRIVS, which the call's first argument names.
  if (calls.size() == 1 && calls.front() == SYS_prctl) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NO_NEW_PRIVS, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K,
                               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
  }
  for (const std::uint32_t call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K,
                               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

int cannot(const char* what) {
  std::fprintf(stderr, "confinement_refused: %s: %s\n", what, std::strerror(errno));
  return kCannot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(
        "usage: confinement_refused landlock|restrict_self|seccomp|both|no_new_privs ERROR PROGRAM "
        "[ARG...]\n",
        stderr);
    return kCannot;
  }
  const std::vector<std::uint32_t> calls = callsNamed(argv[1]);
  const int error = errorNamed(argv[2]);
  if (error == 0 || calls.empty()) {
    std::fprintf(stderr, "confinement_refused: unknown calls '%s' or error '%s'\n", argv[1], argv[2]);
    return kCannot;
  }
  std::vector<sock_filter> filter = refusing(calls, error);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
    return cannot("no_new_privs");
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return cannot("seccomp");
  }
  ::execv(argv[3], argv + 3);
  return cannot(argv[3]);
}
