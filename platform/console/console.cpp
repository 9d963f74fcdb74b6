/*
 * Writes one line of text straight to a standard stream's file descriptor with a gather write and
 * no buffering of its own. writeLine turns the non-empty pieces into iovecs, adds a newline and
 * hands them to writeAll. writeAll retries interrupted calls, resumes after short writes and waits
 * with awaitWritable while a non-blocking descriptor is full.
 */
#include "platform/console/console.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/console/write_all.hpp"

namespace corvalen::console {

namespace {

// Waits until `fd`, a non-blocking descriptor that was full, takes more. False when it never will.
bool awaitWritable(int fd) noexcept {
  pollfd wanted{fd, POLLOUT, 0};
  for (;;) {
    // A timeout of -1 blocks until the descriptor changes state; an interrupting signal only
    // restarts the wait.
    const int ready = ::poll(&wanted, 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // An error, hangup or invalid descriptor means later writes would fail too, so the caller
    // gives up.
    return ready == 1 && (wanted.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
}

}  // namespace

bool writeAll(int fd, std::span<iovec> parts, WriteCall write) noexcept {
  while (!parts.empty()) {
    const ssize_t written = write(fd, parts.data(), static_cast<int>(parts.size()));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable(fd)) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    // This drops the parts written whole and trims the first part that was written in part; with
    // parts of 5 and 3 bytes and 6 written, the first is dropped and the second starts 1 byte in,
    // 2 bytes long.
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return true;
}

bool writeLine(Stream stream, std::span<const std::string_view> pieces) noexcept {
  std::array<iovec, kMaxPieces + 1> parts{};
  std::size_t used = 0;
  // Pieces past kMaxPieces are dropped. Empty ones are skipped, so at most kMaxPieces slots are
  // filled and one slot is always left for the newline.
  for (const std::string_view piece : pieces.first(std::min(pieces.size(), kMaxPieces))) {
    if (!piece.empty()) {
      parts[used++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
  }
  static constexpr char kNewline = '\n';
  parts[used++] = iovec{const_cast<char*>(&kNewline), 1};
  return writeAll(static_cast<int>(stream), std::span(parts).first(used));
}

}  // namespace corvalen::console
