#include "toolkit/app_binding.hpp"

namespace corvalen::toolkit {
namespace {

// The process's one binding, made by the first ensureInitialized().
std::optional<AppBinding> binding;

}  // namespace

AppBinding& AppBinding::ensureInitialized() {
  if (!binding) {
    binding.emplace(Key{});
  }
  return *binding;
}

AppBinding* AppBinding::instance() noexcept {
  return binding ? &*binding : nullptr;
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
