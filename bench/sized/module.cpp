// A module of any size for bench/growth, loadable by corvalen and by the floor host alike: the
// bytes of the file GROWTH_PAYLOAD in a loadable read-only section, a corvalen entry, and the
// floor's own entry. Each says, on standard output, how many KiB the file it was mapped from
// holds in memory or on disk: the private copy under corvalen, the module's own file under the
// floor. Its corvalen entry needs the host's symbols, which the floor host has not: the floor
// maps it with lazy binding (floor-host --lazy), and calls only its own entry.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/abi/module_abi.hpp"

#ifndef GROWTH_PAYLOAD
#error "GROWTH_PAYLOAD names the file whose bytes the module carries"
#endif

// Aligned to a page, so that the segment that holds it is as large as the payload and no larger.
asm(".section .rodata.growth_payload,\"a\",@progbits\n"
    ".balign 4096\n"
    ".incbin \"" GROWTH_PAYLOAD
    "\"\n"
    ".previous\n");

namespace {

// The blocks of the file the module was mapped from, in KiB, where the loader opened it as
// /proc/PID/fd/N; 0 where it was opened by its own name.
long mappedFileKib() {
  Dl_info where{};
  if (::dladdr(reinterpret_cast<const void*>(&mappedFileKib), &where) == 0 || where.dli_fname == nullptr) {
    return -1;
  }
  const char* descriptor = std::strstr(where.dli_fname, "/fd/");
  struct stat status {};
  if (descriptor == nullptr || ::fstat(std::atoi(descriptor + 4), &status) != 0) {
    return 0;
  }
  return static_cast<long>(status.st_blocks / 2);
}

// What either host has the module do.
void run() {
  std::printf("copy_kib %ld\n", mappedFileKib());
}

corvalen::async::Task<> growthMain() {
  run();
  co_return;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void floor_run() {
  run();
}

CORVALEN_MODULE(nullptr, &growthMain);
