#pragma once

#include <string>
#include <variant>

namespace corvalen::host {

// Why the host will not go on, as the one line it prints (after "corvalen: ") before it exits
// with status 2. Everything taken from outside in it is already escaped onto one line.
struct Refusal {
  std::string line;
};

// What a step of the host's start gives: its result, or why it refused.
template <class T>
using Outcome = std::variant<T, Refusal>;

template <class T>
[[nodiscard]] const Refusal* refusalOf(const Outcome<T>& outcome) noexcept {
  return std::get_if<Refusal>(&outcome);
}

}  // namespace corvalen::host
