// The floor's module: raises, catches and prints one error line.
#include <cstdio>
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) void floor_run() {
  try {
    throw std::runtime_error("not configured for this platform");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Unhandled error: %s\n", error.what());
  }
}
