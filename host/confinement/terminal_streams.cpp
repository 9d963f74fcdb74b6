#include "host/confinement/terminal_streams.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace corvalen::host {
namespace {

// The calls that no other part of the host makes go through syscall(), which the host binds at
// start anyway, so that this binds no call of its own at every start.

// The major number of the old BSD pseudo-terminals' masters.
constexpr unsigned kBsdMasterMajor = 2;

// Whether `fd` is a terminal that reopening gives again, rather than a new one: a pseudo-terminal's
// master answers TIOCGPTN, or is one of the old BSD masters.
bool isReopenableTerminal(int fd) noexcept {
  termios modes{};
  if (::syscall(SYS_ioctl, fd, TCGETS, &modes) != 0) {
    return false;
  }
  unsigned number = 0;
  struct stat status {};
  return ::syscall(SYS_ioctl, fd, TIOCGPTN, &number) != 0 && ::fstat(fd, &status) == 0 &&
         S_ISCHR(status.st_mode) && major(status.st_rdev) != kBsdMasterMajor;
}

// The stream `fd` reopened in place, as the flags of the description it had say.
void reopen(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return;
  }
  std::array<char, sizeof "/proc/self/fd/0"> path = {'/', 'p', 'r', 'o', 'c', '/', 's', 'e',
                                                     'l', 'f', '/', 'f', 'd', '/', '0', '\0'};
  path.at(path.size() - 2) = static_cast<char>('0' + fd);
  // Non-blocking while it opens, so that a line without carrier holds nothing up.
  const auto own = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, path.data(), (flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (own < 0) {
    return;
  }
  if (::fcntl(own, F_SETFL, flags & (O_APPEND | O_NONBLOCK)) == 0) {
    static_cast<void>(::syscall(SYS_dup2, own, fd));
  }
  ::close(own);
}

}  // namespace

void ownTerminalStreams() noexcept {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (isReopenableTerminal(fd)) {
      reopen(fd);
    }
  }
}

}  // namespace corvalen::host
