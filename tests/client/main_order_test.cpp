// Builds the real main against a stand-in for the options, which notes whether the toolkit binding
// existed at the moment the options were read.
#include <gtest/gtest.h>

#include "client/firebase_options.hpp"
#include "client/main.hpp"
#include "platform/errors/unsupported_operation.hpp"
#include "platform/toolkit/app_binding.hpp"
#include "tests/support/recording_handler.hpp"

namespace corvalen {
namespace {

int reads = 0;
bool bindingAtRead = false;

}  // namespace

const BackendOptions& DefaultFirebaseOptions::currentPlatform() {
  ++reads;
  bindingAtRead = toolkit::AppBinding::instance() != nullptr;
  throw errors::UnsupportedOperation("stand-in");
}

namespace {

TEST(Main, ReadsTheOptionsOnceAndOnlyOnceTheBindingExists) {
  testing::RecordingHandler handler;
  async::Task<> run = corvalen::main();
  async::mainLoop().runUntilIdle();
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(bindingAtRead) << "the options were read before the binding was initialised";
  ASSERT_EQ(handler.reports.size(), 1U);
}

}  // namespace
}  // namespace corvalen
