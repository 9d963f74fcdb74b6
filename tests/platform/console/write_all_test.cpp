/*
 * Checks `writeAll`, which hands three iovec pieces to a writev-like function, here `scripted`. It
 * must resume after short writes and after EINTR, EAGAIN or EWOULDBLOCK, and give up at once on
 * any other error. `script`, `step` and `written` are globals shared by `scripted` and the tests,
 * and `writeScripted` resets them before each run.
 */
#include "platform/console/write_all.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::console {
namespace {

// A stand-in for the system call. Each call does what the next step of `script` says: write at
// most that many bytes, or fail with that errno when it is negative.
std::vector<int> script;
std::size_t step = 0;
std::string written;

ssize_t scripted(int /*fd*/, const iovec* parts, int count) {
  // Once the script is used up, each call takes up to 1 MiB, so a run ends when every byte is
  // written.
  const int next = step < script.size() ? script[step++] : 1 << 20;
  if (next < 0) {
    // A step of `-EINTR` sets `errno` to EINTR and returns -1, as the system call would.
    errno = -next;
    return -1;
  }
  auto room = static_cast<std::size_t>(next);
  ssize_t total = 0;
  // Fills the pieces in order until `room` runs out. With the steps 5, 8, 11, 2, the first two
  // calls end exactly at the 13-byte first piece, and the last two cover the 11 and 2 bytes of the
  // other pieces.
  for (int i = 0; i < count && room > 0; ++i) {
    const std::size_t take = std::min(room, parts[i].iov_len);
    written.append(static_cast<const char*>(parts[i].iov_base), take);
    room -= take;
    total += static_cast<ssize_t>(take);
  }
  return total;
}

struct Outcome {
  bool ok = false;
  std::string out;
};

Outcome writeScripted(std::vector<int> steps) {
  script = std::move(steps);
  step = 0;
  written.clear();
  // The pieces are kept as local strings so that each `iov_base` points at data that lives through
  // the call.
  std::string first = "`share` threw";
  std::string second = " an error: ";
  std::string third = "x\n";
  std::vector<iovec> parts = {
      {first.data(), first.size()}, {second.data(), second.size()}, {third.data(), third.size()}};
  const bool ok = writeAll(2, parts, &scripted);
  return {ok, written};
}

constexpr std::string_view kWhole = "`share` threw an error: x\n";

TEST(WriteAll, ResumesAfterShortWritesAndInterruptedCalls) {
  struct Case {
    const char* name;
    std::vector<int> steps;
  };
  const std::vector<Case> cases = {
      {"OneByteAtATime", std::vector<int>(kWhole.size(), 1)},
      {"CutInsideAndAtTheEdgesOfPieces", {5, 8, 11, 2}},
      {"Interrupted", {-EINTR, 3, -EINTR, -EINTR, 100}},
      {"FullNonBlockingDescriptor", {7, -EAGAIN, -EAGAIN, 4, -EWOULDBLOCK, 100}},
  };
  for (const Case& row : cases) {
    const Outcome run = writeScripted(row.steps);
    EXPECT_TRUE(run.ok) << row.name;
    EXPECT_EQ(run.out, kWhole) << row.name;
  }
}

TEST(WriteAll, GivesUpOnADescriptorThatCannotBeWritten) {
  for (const int error : {EPIPE, ENOSPC, EBADF}) {
    const Outcome run = writeScripted({4, -error});
    EXPECT_FALSE(run.ok) << error;
    EXPECT_EQ(run.out, kWhole.substr(0, 4)) << error;
    // A `step` of 2 shows that no call was made after the failing one.
    EXPECT_EQ(step, 2U) << "the failed write was retried";
  }
}

}  // namespace
}  // namespace corvalen::console
