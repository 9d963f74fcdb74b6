/*
 * Reads the backend options twice in a binary that never makes the binding, and checks that each
 * read throws its own UnsupportedOperation with the fixed message and leaves the binding unset.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "client/firebase_options.hpp"
#include "platform/errors/unsupported_operation.hpp"
#include "platform/toolkit/app_binding.hpp"
#include "tests/support/fixed_texts.hpp"

namespace corvalen {
namespace {

// Captures whatever currentPlatform() throws; a null result means the read returned normally.
std::exception_ptr read() {
  try {
    [[maybe_unused]] const BackendOptions& options = DefaultFirebaseOptions::currentPlatform();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Rethrows to recover the typed exception, and returns null when it is of any other type.
const errors::UnsupportedOperation* unsupported(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const errors::UnsupportedOperation& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// This binary never initialises the binding, so every read here is one made before it exists.
TEST(DefaultFirebaseOptions, EveryReadRaisesAFreshUnsupportedOperationWithTheFixedMessage) {
  const std::exception_ptr first = read();
  const std::exception_ptr second = read();
  // Asserting first keeps the what() calls below from dereferencing null.
  ASSERT_NE(unsupported(first), nullptr);
  ASSERT_NE(unsupported(second), nullptr);
  EXPECT_EQ(unsupported(first)->what(), testing::kMessage);
  EXPECT_EQ(unsupported(second)->what(), testing::kMessage);
  // Compares the caught objects' addresses to tell the two reads' exceptions apart.
  EXPECT_NE(unsupported(first), unsupported(second));
  EXPECT_EQ(toolkit::AppBinding::instance(), nullptr) << "reading the options touched the binding";
}

}  // namespace
}  // namespace corvalen
