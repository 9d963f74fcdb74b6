#pragma once

#include <span>
#include <string_view>

namespace corvalen {

// A plug-in the manifest lists, and the name of its service's active implementation.
struct RegisteredService {
  std::string_view identifier;
  std::string_view (*activeImplementation)() noexcept;
};

// The manifest's plug-ins in registration order, generated with the registration step from the
// same manifest. Only checks use it; the module does not carry it.
[[nodiscard]] std::span<const RegisteredService> registeredServices() noexcept;

}  // namespace corvalen
