// What checking a module costs the host at each start: the sealed copy of the file, its layout,
// and the checksum of its loaded bytes, on the app's own module. Results on standard error.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/loading/module_file.hpp"
#include "platform/integrity/crc32c.hpp"
#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"

namespace {

using corvalen::host::OpenFile;

OpenFile openTheModule() {
  auto opened = corvalen::host::openModule(CORVALEN_MODULE);
  return std::get<OpenFile>(std::move(opened));
}

std::uint64_t sizeOf(const OpenFile& file) {
  struct stat status {};
  ::fstat(file.fd(), &status);
  return static_cast<std::uint64_t>(status.st_size);
}

corvalen::integrity::ModuleLayout layoutOf(const OpenFile& file) {
  return std::get<corvalen::integrity::ModuleLayout>(
      corvalen::integrity::readModuleLayout(file.fd(), sizeOf(file)));
}

// The copy, with the checksum of its bytes taken on the way.
void sealedCopy(benchmark::State& state) {
  const std::uint64_t size = sizeOf(openTheModule());
  const auto layout = layoutOf(openTheModule());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is the idiom
    auto copy = corvalen::host::privateCopy(openTheModule(), "libcorvalen_app.so", size, layout);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) * size));
}
BENCHMARK(sealedCopy);

void layout(benchmark::State& state) {
  const OpenFile module = openTheModule();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is the idiom
    auto read = corvalen::integrity::readModuleLayout(module.fd(), sizeOf(module));
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(layout);

void checksum(benchmark::State& state) {
  const OpenFile module = openTheModule();
  const auto layout = layoutOf(module);
  std::uint64_t loaded = 0;
  for (const auto& segment : layout.segments) {
    loaded += segment.p_type == PT_LOAD ? segment.p_filesz : 0;
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is the idiom
    auto sum = corvalen::integrity::moduleChecksum(module.fd(), layout);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) * loaded));
}
BENCHMARK(checksum);

// The two ways of computing CRC-32C, over as many bytes as the module loads.
template <auto Extend>
void crc32c(benchmark::State& state) {
  const std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is the idiom
    benchmark::DoNotOptimize(Extend(0, bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(crc32c<&corvalen::integrity::extendCrc32cPortable>)->Name("crc32c/portable")->Arg(24 << 10);
BENCHMARK(crc32c<&corvalen::integrity::extendCrc32cThreeChains>)->Name("crc32c/hardware")->Arg(24 << 10);

}  // namespace

BENCHMARK_MAIN();
