#include "main.hpp"

#include <gtest/gtest.h>

#include "errors/unsupported_operation.hpp"
#include "support/recording_handler.hpp"
#include "toolkit/app_binding.hpp"

namespace corvalen {
namespace {

constexpr const char* kMessage =
    "DefaultFirebaseOptions have not been configured for linux - you can reconfigure this by running the "
    "corvalen-options CLI again.";

TEST(Main, FailsItsHandleWithUnsupportedOperationAfterInitialisingTheBinding) {
  testing::RecordingHandler handler;
  ASSERT_EQ(toolkit::AppBinding::instance(), nullptr);

  async::Task<> run;
  ASSERT_NO_THROW(run = corvalen::main()) << "the error left the call";
  ASSERT_TRUE(run.done()) << "main waited for something";
  EXPECT_TRUE(handler.reports.empty()) << "reported before the loop ran";

  async::mainLoop().runUntilIdle();
  ASSERT_EQ(handler.reports.size(), 1U);
  try {
    std::rethrow_exception(handler.reports.front());
  } catch (const errors::UnsupportedOperation& error) {
    EXPECT_STREQ(error.message(), kMessage);
  } catch (...) {
    ADD_FAILURE() << "main failed with something other than UnsupportedOperation";
  }

  const toolkit::AppBinding* binding = toolkit::AppBinding::instance();
  ASSERT_NE(binding, nullptr);
  EXPECT_FALSE(binding->root().has_value()) << "a user interface was attached";
}

}  // namespace
}  // namespace corvalen
