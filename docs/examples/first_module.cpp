// A first corvalen module, which docs/module.md builds, runs and crashes: a registration step that
// installs no plug-ins, and a main routine that greets, or crashes when FIRST_MODULE_CRASH is set.
#include <cstdlib>

#include "platform/abi/module_abi.hpp"
#include "platform/console/console.hpp"

namespace {

void crash() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;  // the crash line leads here
}

void registerPlugins() {}  // installs the module's plug-ins: this one has none

corvalen::async::Task<> greet() {  // main: a coroutine that returns the platform's Task<>
  if (std::getenv("FIRST_MODULE_CRASH") != nullptr) {
    crash();
  }
  corvalen::console::printLine(corvalen::console::Stream::kOut, "hello from my first module");
  co_return;  // a coroutine ends with co_return, never with return
}

}  // namespace

CORVALEN_MODULE(&registerPlugins, &greet);  // once, at namespace scope, with its semicolon
