// The registration loop over tables of 8, 1,000 and 100,000 entries that all succeed or all fail.
// A failing entry raises, is caught, gets its text form and prints its line to standard output,
// which is sent to /dev/null; the results are reported on standard error. `per_entry` is the
// time an entry costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "client/register_all.hpp"

namespace {

using corvalen::registration::Entry;

void succeed() {}
void fail() {
  throw std::runtime_error("refused to register");
}

void run(benchmark::State& state, void (*registration)()) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<Entry> table(size, Entry{"bench.plugin", registration, nullptr});
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is the idiom
    corvalen::registration::registerAll(table, "corvalen.manifest");
  }
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void succeeding(benchmark::State& state) {
  run(state, &succeed);
}
void failing(benchmark::State& state) {
  run(state, &fail);
}

BENCHMARK(succeeding)->Arg(8)->Arg(1000)->Arg(100000);
BENCHMARK(failing)->Arg(8)->Arg(1000)->Arg(100000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  const int discarded = ::open("/dev/null", O_WRONLY);
  if (discarded < 0 || ::dup2(discarded, STDOUT_FILENO) < 0) {
    std::perror("registration_bench: /dev/null");
    return 2;
  }
  // Colour only for a terminal, so that redirected results read as plain text.
  benchmark::ConsoleReporter reporter(::isatty(STDERR_FILENO) != 0
                                          ? benchmark::ConsoleReporter::OO_ColorTabular
                                          : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
