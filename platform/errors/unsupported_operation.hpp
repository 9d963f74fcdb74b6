#pragma once

#include <stdexcept>
#include <string>

#include "export.hpp"

namespace corvalen::errors {

// Raised when an operation is not available on the running platform. Exported, with its type
// information, so that the host can catch and name what the module raises.
class CORVALEN_API UnsupportedOperation : public std::runtime_error {
 public:
  explicit UnsupportedOperation(const std::string& message);
  UnsupportedOperation(const UnsupportedOperation&) noexcept = default;
  UnsupportedOperation& operator=(const UnsupportedOperation&) noexcept = default;
  UnsupportedOperation(UnsupportedOperation&&) noexcept = default;
  UnsupportedOperation& operator=(UnsupportedOperation&&) noexcept = default;
  ~UnsupportedOperation() override;

  [[nodiscard]] const char* message() const noexcept { return what(); }
};

}  // namespace corvalen::errors
