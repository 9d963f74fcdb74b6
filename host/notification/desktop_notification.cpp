#include "host/notification/desktop_notification.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "host/notification/monotonic_clock.hpp"
#include "host/notification/notification_helper.hpp"
#include "platform/console/console.hpp"

namespace corvalen::host {
namespace {

using std::chrono::milliseconds;

// How long the host waits for the helper once it has its line: the helper's whole budget, which
// bounds the rest of its connecting and the call, and room for it to end.
constexpr milliseconds kHelperBound{2'500};

milliseconds now() noexcept {
  return std::chrono::duration_cast<milliseconds>(monotonicNow());
}

void closeIfOpen(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

// Two pipes, made through syscall() so that a start without --notify binds no call for them: the
// line's, and one whose write end only the helper holds, so that its end is the pipe's.
DesktopNotice::DesktopNotice(bool wanted) noexcept {
  std::array<int, 2> line{-1, -1};
  std::array<int, 2> done{-1, -1};
  if (!wanted || ::syscall(SYS_pipe2, line.data(), O_CLOEXEC) != 0) {
    return;
  }
  if (::syscall(SYS_pipe2, done.data(), O_CLOEXEC) != 0) {
    closeIfOpen(line[0]);
    closeIfOpen(line[1]);
    return;
  }
  const auto parent = static_cast<pid_t>(::syscall(SYS_getpid));
  const pid_t helper = ::fork();
  if (helper == 0) {
    closeIfOpen(line[1]);
    closeIfOpen(done[0]);
    runNotificationHelper(line[0], done[1], parent);
  }
  closeIfOpen(line[0]);
  closeIfOpen(done[1]);
  if (helper < 0) {
    closeIfOpen(line[1]);
    closeIfOpen(done[0]);
    return;
  }
  // Whatever the helper or the module does to the pipe, handing the line over never blocks.
  static_cast<void>(::fcntl(line[1], F_SETFL, O_NONBLOCK));
  lineFd_ = line[1];
  doneFd_ = done[0];
}

DesktopNotice::~DesktopNotice() {
  closeIfOpen(lineFd_);
  closeIfOpen(doneFd_);
}

void DesktopNotice::show(std::span<const std::string_view> pieces) noexcept {
  if (lineFd_ < 0) {
    return;
  }
  handOver(pieces);
  closeIfOpen(lineFd_);
  awaitHelper();
  closeIfOpen(doneFd_);
}

// The line and its line break in one write, which a pipe takes whole or not at all. A line longer
// than a notice carries is cut there, without its line break, and the helper knows it by that.
void DesktopNotice::handOver(std::span<const std::string_view> pieces) noexcept {
  std::array<iovec, console::kMaxPieces + 1> parts{};
  std::size_t used = 0;
  std::size_t room = kLongestNoticeLine;
  for (const std::string_view piece : pieces.first(std::min(pieces.size(), console::kMaxPieces))) {
    const std::size_t taken = std::min(piece.size(), room);
    if (taken > 0) {
      parts.at(used++) = iovec{const_cast<char*>(piece.data()), taken};
      room -= taken;
    }
  }
  static constexpr char kNewline = '\n';
  if (room > 0) {
    parts.at(used++) = iovec{const_cast<char*>(&kNewline), 1};
  }
  // A line the pipe cannot take is not shown; standard error has it.
  [[maybe_unused]] const ssize_t written = ::writev(lineFd_, parts.data(), static_cast<int>(used));
}

// Until the helper ends, which closes the only write end of its pipe, or the bound has passed.
void DesktopNotice::awaitHelper() noexcept {
  const milliseconds deadline = now() + kHelperBound;
  for (milliseconds left = kHelperBound; left.count() > 0; left = deadline - now()) {
    pollfd ended{doneFd_, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace corvalen::host
