/*
 * Checks how Task coroutines and the main loop work together. A routine runs at once up to its
 * first suspension, `nextTurn()` leaves the rest to `mainLoop().runUntilIdle()`, and a failure
 * that no one takes through `error()` or `co_await` is reported once to the recording handler,
 * from the loop and never inside the call. Each test calls a routine, runs the loop, then reads
 * `done()`, `result()` and `handler.reports`. `FrameProbe` counts live copies to show when a
 * dropped routine's frame is freed.
 */
#include "platform/async/task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/recording_handler.hpp"

namespace corvalen::async {
namespace {

Task<int> answer() {
  co_return 42;
}

Task<> failAtOnce() {
  // The `co_return` below makes this a coroutine, so the throw happens inside its frame and fails
  // the handle instead of leaving the call.
  throw std::runtime_error("at once");
  co_return;
}

Task<> failAfterResume() {
  // The routine suspends here, so the throw happens only when the loop resumes it.
  co_await nextTurn();
  throw std::runtime_error("after resume");
}

Task<int> awaitAndRecover() {
  try {
    Task<> inner = failAtOnce();
    // `inner` has already failed, and `co_await` rethrows its error into this frame, where the
    // catch turns it into 7.
    co_await inner;
  } catch (const std::runtime_error&) {
    co_return 7;
  }
  co_return 0;
}

Task<> awaitAndLetFail() {
  Task<> inner = failAfterResume();
  co_await inner;
}

// Counts the copies alive: a routine's parameter lives in its frame until the frame is freed.
struct FrameProbe {
  // One counter shared by every copy, because the member is an inline static.
  static inline int alive = 0;
  FrameProbe() { ++alive; }
  FrameProbe(const FrameProbe& /*other*/) { ++alive; }
  FrameProbe& operator=(const FrameProbe&) = default;
  ~FrameProbe() { --alive; }
};

// The probe is copied into the frame, so one copy stays alive for as long as the frame does.
Task<> suspendOnce(FrameProbe /*probe*/) {
  co_await nextTurn();
}

std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class TaskTest : public ::testing::Test {
 protected:
  // This body runs before the `handler` member is destroyed, so routines left suspended can still
  // finish and report while it records.
  ~TaskTest() override { mainLoop().runUntilIdle(); }
  testing::RecordingHandler handler;
};

TEST_F(TaskTest, ValueIsThereWhenTheCallReturnsAndNothingIsReported) {
  Task<int> task = answer();
  ASSERT_TRUE(task.done());
  mainLoop().runUntilIdle();
  EXPECT_EQ(task.result(), 42);
  EXPECT_TRUE(handler.reports.empty());
}

TEST_F(TaskTest, ErrorBeforeAnySuspensionFailsTheHandleAndIsReportedOnceFromTheLoop) {
  Task<> task;
  ASSERT_NO_THROW(task = failAtOnce());
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(handler.reports.empty()) << "reported inside the failing call";
  mainLoop().runUntilIdle();
  // The second run shows that the error is not reported a second time.
  mainLoop().runUntilIdle();
  ASSERT_EQ(handler.reports.size(), 1U);
  EXPECT_EQ(messageOf(handler.reports.front()), "at once");
}

TEST_F(TaskTest, ErrorAfterAResumeIsReportedOnce) {
  Task<> task = failAfterResume();
  EXPECT_FALSE(task.done());
  mainLoop().runUntilIdle();
  ASSERT_TRUE(task.done());
  ASSERT_EQ(handler.reports.size(), 1U);
  EXPECT_EQ(messageOf(handler.reports.front()), "after resume");
}

TEST_F(TaskTest, ErrorAskedForBeforeTheLoopRunsIsNotReported) {
  Task<> task = failAtOnce();
  // Asking for the error claims it, so the loop has nothing to report.
  const std::exception_ptr error = task.error();
  mainLoop().runUntilIdle();
  EXPECT_EQ(messageOf(error), "at once");
  EXPECT_TRUE(handler.reports.empty());
}

TEST_F(TaskTest, AwaitedErrorBelongsToTheAwaiter) {
  Task<int> recovered = awaitAndRecover();
  mainLoop().runUntilIdle();
  EXPECT_EQ(recovered.result(), 7);
  EXPECT_TRUE(handler.reports.empty());

  // Not caught by the awaiter: the awaiter's own handle fails with it, and only that is reported.
  Task<> outer = awaitAndLetFail();
  mainLoop().runUntilIdle();
  ASSERT_TRUE(outer.done());
  ASSERT_EQ(handler.reports.size(), 1U);
  EXPECT_EQ(messageOf(handler.reports.front()), "after resume");
}

TEST_F(TaskTest, DroppedHandlesStillReportAndPendingRoutinesFinishOnTheirOwn) {
  { [[maybe_unused]] Task<> dropped = failAtOnce(); }
  { [[maybe_unused]] Task<> pending = failAfterResume(); }
  EXPECT_TRUE(handler.reports.empty());
  mainLoop().runUntilIdle();
  // Reports come in the order the failures happened: the failure inside the call comes before the
  // one after the resume.
  ASSERT_EQ(handler.reports.size(), 2U);
  EXPECT_EQ(messageOf(handler.reports[0]), "at once");
  EXPECT_EQ(messageOf(handler.reports[1]), "after resume");
}

TEST_F(TaskTest, TheFrameOfADroppedSuspendedRoutineIsFreedOnceItFinishes) {
  { [[maybe_unused]] Task<> dropped = suspendOnce(FrameProbe{}); }
  // The temporary `FrameProbe{}` has gone by now, so the one left alive is the copy in the
  // suspended frame.
  EXPECT_EQ(FrameProbe::alive, 1) << "the frame went while the routine was suspended";
  mainLoop().runUntilIdle();
  EXPECT_EQ(FrameProbe::alive, 0) << "the frame outlived its routine";
}

}  // namespace
}  // namespace corvalen::async
