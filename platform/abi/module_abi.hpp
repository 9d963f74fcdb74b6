#pragma once

#include <cstdint>

#include "async/task.hpp"

// What the host expects of an application module: one C entry, looked up by name, that returns
// the module's descriptor.
namespace corvalen::abi {

inline constexpr std::uint32_t kModuleAbiVersion = 1;
inline constexpr const char* kModuleEntryName = "corvalen_module";

struct ModuleDescriptor {
  // Read before anything else, so that it keeps its place in every version of this layout.
  std::uint32_t abiVersion;
  // Installs the module's platform plug-ins; null in a module that has none.
  void (*registerPlatformPlugins)();
  // The application's entry routine.
  async::Task<> (*main)();
};

using ModuleEntry = const ModuleDescriptor* (*)() noexcept;

}  // namespace corvalen::abi
