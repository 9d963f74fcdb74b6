#include "errors/unsupported_operation.hpp"

namespace corvalen::errors {

UnsupportedOperation::UnsupportedOperation(const std::string& message) : std::runtime_error(message) {}

// Defined here so that the type information has one home: the platform library.
UnsupportedOperation::~UnsupportedOperation() = default;

}  // namespace corvalen::errors
