#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/export.hpp"

namespace corvalen::errors {

// The text form of a raised value, always one line (see appendOneLine):
// a std::exception gives what(), a C string or std::string its text, a number its digits, and
// any other value names its type. Producing it never throws.
[[nodiscard]] CORVALEN_API std::string textForm(const std::exception& error) noexcept;
[[nodiscard]] CORVALEN_API std::string textForm(const std::exception_ptr& error) noexcept;

// A raised value as reports show it: its kind (what a NamedError calls itself, otherwise the
// demangled name of its type) and its text form. Never throws.
struct Description {
  std::string kind;
  std::string text;
};

[[nodiscard]] CORVALEN_API Description describe(const std::exception_ptr& error) noexcept;

// The kind of the error whose what() a text form is reading, if one is. what() is the code of
// whoever raised the error, declared noexcept; one that raises all the same ends the process
// through std::terminate, whose handler can then still say which error it was.
[[nodiscard]] CORVALEN_API std::optional<std::string> kindOfErrorWhoseTextIsBeingRead() noexcept;

}  // namespace corvalen::errors
