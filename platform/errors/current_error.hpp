#pragma once

#include <exception>

#include "platform/errors/named_error.hpp"
#include "platform/export.hpp"

namespace corvalen::errors {

// An exception raised by another language's unwinder through C++ frames. C++ can catch such an
// exception but cannot hold it, so it is carried on as this error of its own kind.
class CORVALEN_API ForeignException : public NamedError {
 public:
  ForeignException() noexcept = default;
  ForeignException(const ForeignException&) noexcept = default;
  ForeignException& operator=(const ForeignException&) noexcept = default;
  ForeignException(ForeignException&&) noexcept = default;
  ForeignException& operator=(ForeignException&&) noexcept = default;
  ~ForeignException() override;

  [[nodiscard]] const char* what() const noexcept override;
  [[nodiscard]] std::string_view kind() const noexcept override { return "ForeignException"; }
};

// Inside a catch clause: the error being handled, as std::current_exception() holds it, or a
// ForeignException in the place of a foreign one (for which std::current_exception() is empty).
[[nodiscard]] CORVALEN_API std::exception_ptr currentError() noexcept;

}  // namespace corvalen::errors
