#include "abi/module_abi.hpp"
#include "main.hpp"
#include "register_platform_plugins.hpp"

// The module's one export: the host looks it up by name and finds everything else through it.
extern "C" __attribute__((visibility("default"))) const corvalen::abi::ModuleDescriptor*
corvalen_module() noexcept {
  static constexpr corvalen::abi::ModuleDescriptor kDescriptor{
      corvalen::abi::kModuleAbiVersion, &corvalen::registerPlatformPlugins, &corvalen::main};
  return &kDescriptor;
}
