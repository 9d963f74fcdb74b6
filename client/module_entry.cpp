#include "abi/module_abi.hpp"
#include "main.hpp"
#include "register_platform_plugins.hpp"

// The module's one export: the host looks it up by name and finds everything else through it.
CORVALEN_MODULE(&corvalen::registerPlatformPlugins, &corvalen::main);
