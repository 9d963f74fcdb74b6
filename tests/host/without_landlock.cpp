// Runs a program as on a kernel without Landlock, or in a sandbox that refuses it: a seccomp filter
// makes Landlock's system calls fail with the error given, then the program is started in place of
// this one (same process, same parent).
//   without_landlock CALLS ERROR PROGRAM [ARG...]
// CALLS is "all" (the three calls) or "restrict_self" (only the last step refused); ERROR is
// ENOSYS, EOPNOTSUPP or EPERM. Status 125 and one line on standard error when it cannot.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr int kCannot = 125;

int errorNamed(std::string_view name) {
  if (name == "ENOSYS") {
    return ENOSYS;
  }
  if (name == "EOPNOTSUPP") {
    return EOPNOTSUPP;
  }
  if (name == "EPERM") {
    return EPERM;
  }
  return 0;
}

sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

sock_filter jumpIfEqual(std::uint32_t k, std::uint8_t ifEqual, std::uint8_t otherwise) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, k};
}

// Fails the calls numbered [first, last] with `error`, lets every other call through. A call of
// another architecture's numbering is let through as well: the program runs as x86-64.
std::vector<sock_filter> refusing(std::uint32_t first, std::uint32_t last, int error) {
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jumpIfEqual(AUDIT_ARCH_X86_64, 0, 4),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 2, first},
      sock_filter{BPF_JMP | BPF_JGT | BPF_K, 1, 0, last},
      statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return program;
}

int cannot(const char* what) {
  std::fprintf(stderr, "without_landlock: %s: %s\n", what, std::strerror(errno));
  return kCannot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: without_landlock all|restrict_self ENOSYS|EOPNOTSUPP|EPERM PROGRAM [ARG...]\n",
               stderr);
    return kCannot;
  }
  const std::string_view calls = argv[1];
  const int error = errorNamed(argv[2]);
  if (error == 0 || (calls != "all" && calls != "restrict_self")) {
    std::fprintf(stderr, "without_landlock: unknown calls '%s' or error '%s'\n", argv[1], argv[2]);
    return kCannot;
  }
  const auto first =
      static_cast<std::uint32_t>(calls == "all" ? SYS_landlock_create_ruleset : SYS_landlock_restrict_self);
  std::vector<sock_filter> filter = refusing(first, SYS_landlock_restrict_self, error);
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
