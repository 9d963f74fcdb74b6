// The floor a start-up is measured against: a C++ program that loads a C++ module and calls it.
// With --lazy, the module's calls are bound when first made, so that a module that also carries a
// corvalen entry, whose calls into the host are never made here, loads (bench/growth).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool lazy = argc == 3 && std::strcmp(argv[1], "--lazy") == 0;
  if (argc != 2 && !lazy) {
    std::fputs("usage: floor-host [--lazy] MODULE\n", stderr);
    return 2;
  }
  void* module = dlopen(argv[argc - 1], (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto* run = reinterpret_cast<void (*)()>(dlsym(module, "floor_run"));
  if (run == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  run();
  return 1;
}
