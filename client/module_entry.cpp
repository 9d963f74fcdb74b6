#include "client/main.hpp"
#include "client/register_platform_plugins.hpp"
#include "platform/abi/module_abi.hpp"

// The module's one export: the host looks it up by name and finds everything else through it.
CORVALEN_MODULE(&corvalen::registerPlatformPlugins, &corvalen::main);
