#include "platform/toolkit/app_binding.hpp"

namespace corvalen::toolkit {
namespace {

// The process's one binding, once the first ensureInitialized() has made it.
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

}  // namespace corvalen::toolkit
