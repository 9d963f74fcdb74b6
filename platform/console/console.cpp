#include "console/console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace corvalen::console {
namespace {

// Writes every byte of `parts`, resuming after partial writes and interrupted calls.
bool writeAll(int fd, iovec* parts, std::size_t count) noexcept {
  while (count > 0) {
    const ssize_t written = ::writev(fd, parts, static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool writeLine(int fd, std::initializer_list<std::string_view> pieces) noexcept {
  // A line is a handful of pieces; longer lists go out in batches of this size.
  constexpr std::size_t kBatch = 16;
  std::array<iovec, kBatch> parts{};
  std::size_t used = 0;
  const auto add = [&](std::string_view piece) {
    if (used == kBatch) {
      const bool ok = writeAll(fd, parts.data(), used);
      used = 0;
      if (!ok) {
        return false;
      }
    }
    parts[used++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    return true;
  };
  for (const std::string_view piece : pieces) {
    if (!piece.empty() && !add(piece)) {
      return false;
    }
  }
  return add("\n") && writeAll(fd, parts.data(), used);
}

}  // namespace

bool printLine(std::initializer_list<std::string_view> pieces) noexcept {
  return writeLine(STDOUT_FILENO, pieces);
}

bool printErrorLine(std::initializer_list<std::string_view> pieces) noexcept {
  return writeLine(STDERR_FILENO, pieces);
}

}  // namespace corvalen::console
