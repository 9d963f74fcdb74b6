/*
 * Runs the real main once with a recording handler and checks that its UnsupportedOperation
 * reaches the handler only once the loop runs, and that the binding exists afterwards.
 */
#include "client/main.hpp"

#include <gtest/gtest.h>

#include "platform/errors/unsupported_operation.hpp"
#include "platform/toolkit/app_binding.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/recording_handler.hpp"

namespace corvalen {
namespace {

TEST(Main, FailsItsHandleWithUnsupportedOperationAfterInitialisingTheBinding) {
  testing::RecordingHandler handler;
  // The binding is created once per process, so this holds only if nothing earlier in this binary
  // initialised it.
  ASSERT_EQ(toolkit::AppBinding::instance(), nullptr);

  async::Task<> run;
  // The failure must travel in the returned task, not leave the call.
  ASSERT_NO_THROW(run = corvalen::main()) << "the error left the call";
  ASSERT_TRUE(run.done()) << "main waited for something";
  EXPECT_TRUE(handler.reports.empty()) << "reported before the loop ran";

  // Running the loop until idle is what delivers the task's failure to the handler.
  async::mainLoop().runUntilIdle();
  ASSERT_EQ(handler.reports.size(), 1U);
  try {
    std::rethrow_exception(handler.reports.front());
  } catch (const errors::UnsupportedOperation& error) {
    EXPECT_EQ(error.what(), testing::kMessage);
  } catch (...) {
    ADD_FAILURE() << "main failed with something other than UnsupportedOperation";
  }

  EXPECT_NE(toolkit::AppBinding::instance(), nullptr) << "main did not initialise the binding";
}

}  // namespace
}  // namespace corvalen
