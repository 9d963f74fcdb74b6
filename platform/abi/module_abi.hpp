#pragma once

#include <cstdint>

#include "platform/abi/module_stamp.hpp"
#include "platform/async/task.hpp"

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

// Declares a module: its entry, which returns a descriptor of `registration` (a step that
// installs its plug-ins, or nullptr) and `mainRoutine`, and its stamp slot. Once in every module,
// at namespace scope, followed by a semicolon.
#define CORVALEN_MODULE(registration, mainRoutine)                                                     \
  extern "C" __attribute__((visibility("default"))) const ::corvalen::abi::ModuleDescriptor*           \
  corvalen_module() noexcept {                                                                         \
    static constexpr ::corvalen::abi::ModuleDescriptor kDescriptor{::corvalen::abi::kModuleAbiVersion, \
                                                                   (registration), (mainRoutine)};     \
    return &kDescriptor;                                                                               \
  }                                                                                                    \
  CORVALEN_MODULE_STAMP_SLOT()
