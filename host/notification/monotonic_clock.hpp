#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace corvalen::host {

// The monotonic clock, asked through syscall(), which the host binds at start anyway, rather than
// through a call of its own that every start would bind for the sake of --notify alone. Safe in a
// signal handler.
inline std::chrono::microseconds monotonicNow() noexcept {
  timespec time{};
  static_cast<void>(::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &time));
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(time.tv_sec) +
                                                               std::chrono::nanoseconds(time.tv_nsec));
}

}  // namespace corvalen::host
