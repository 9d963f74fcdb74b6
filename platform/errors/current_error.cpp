#include "platform/errors/current_error.hpp"

namespace corvalen::errors {

// Defined here so that the type information has one home: the platform library.
ForeignException::~ForeignException() = default;

const char* ForeignException::what() const noexcept {
  return "an exception raised by code that is not C++";
}

std::exception_ptr currentError() noexcept {
  if (std::exception_ptr error = std::current_exception()) {
    return error;
  }
  return std::make_exception_ptr(ForeignException{});
}

}  // namespace corvalen::errors
