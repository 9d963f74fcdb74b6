#pragma once

#include <stdexcept>
#include <string>

#include "platform/errors/named_error.hpp"
#include "platform/export.hpp"

namespace corvalen::errors {

// Raised when an operation is not available on the running platform. Exported, with its type
// information, so that the host can catch and name what the module raises.
class CORVALEN_API UnsupportedOperation : public NamedError {
 public:
  explicit UnsupportedOperation(const std::string& message);
  UnsupportedOperation(const UnsupportedOperation&) noexcept = default;
  UnsupportedOperation& operator=(const UnsupportedOperation&) noexcept = default;
  UnsupportedOperation(UnsupportedOperation&&) noexcept = default;
  UnsupportedOperation& operator=(UnsupportedOperation&&) noexcept = default;
  ~UnsupportedOperation() override;

  [[nodiscard]] const char* what() const noexcept override { return message_.what(); }
  [[nodiscard]] std::string_view kind() const noexcept override { return "UnsupportedOperation"; }

 private:
  std::runtime_error message_;  // the text, held as the standard library holds it: copied without throwing
};

}  // namespace corvalen::errors
