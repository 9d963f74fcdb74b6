#include "platform/errors/unsupported_operation.hpp"

namespace corvalen::errors {

// The member holds the text; it is not raised.
// NOLINTNEXTLINE(bugprone-throw-keyword-missing)
UnsupportedOperation::UnsupportedOperation(const std::string& message) : message_(message) {}

// Defined here so that the type information has one home: the platform library.
NamedError::~NamedError() = default;
UnsupportedOperation::~UnsupportedOperation() = default;

}  // namespace corvalen::errors
