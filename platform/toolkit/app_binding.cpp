#include "toolkit/app_binding.hpp"

namespace corvalen::toolkit {
namespace {

AppBinding* current = nullptr;

}  // namespace

AppBinding& AppBinding::ensureInitialized() {
  static AppBinding binding;
  current = &binding;
  return binding;
}

AppBinding* AppBinding::instance() noexcept {
  return current;
}

void AppBinding::attachRoot(std::string_view rootName) {
  root_.emplace(rootName);
}

std::optional<std::string_view> AppBinding::root() const noexcept {
  if (!root_) {
    return std::nullopt;
  }
  return std::string_view(*root_);
}

}  // namespace corvalen::toolkit
