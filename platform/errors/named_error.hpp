#pragma once

#include <exception>
#include <string_view>

#include "platform/export.hpp"

namespace corvalen::errors {

// An error of the platform's own, which reports name by its kind, as the platform calls it, rather
// than by its C++ type.
class CORVALEN_API NamedError : public std::exception {
 public:
  NamedError() noexcept = default;
  NamedError(const NamedError&) noexcept = default;
  NamedError& operator=(const NamedError&) noexcept = default;
  NamedError(NamedError&&) noexcept = default;
  NamedError& operator=(NamedError&&) noexcept = default;
  ~NamedError() override;

  [[nodiscard]] virtual std::string_view kind() const noexcept = 0;
};

}  // namespace corvalen::errors
