// Times installing the system-call filter as the host does before the module runs: the program
// copied onto the stack with the process's id, then handed to the kernel, which checks it,
// translates it and runs it once for every call number. Each iteration runs in a child of its own,
// since a filter once installed stays, and times only that; for the program where Landlock is in
// force (0) and the one where it is not (1).
#include <benchmark/benchmark.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "host/confinement/system_call_filter.hpp"

namespace {

using corvalen::host::FileSystemGuard;

// In the child: the seconds the install took, or a negative number where the kernel refused it.
double timedInstall(FileSystemGuard guard) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  corvalen::host::FilterBuffer buffer{};
  const auto filter =
      corvalen::host::systemCallFilter(static_cast<pid_t>(::syscall(SYS_getpid)), guard, buffer);
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter*>(filter.data())};
  const long installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return installed == 0 ? took.count() : -1;
}

void installFilter(benchmark::State& state) {
  const auto guard = static_cast<FileSystemGuard>(state.range(0));
  for (auto _ : state) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const double seconds = timedInstall(guard);
      ::_exit(::write(ends[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
    }
    ::close(ends[1]);
    double seconds = -1;
    const bool read = ::read(ends[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    if (!read || seconds < 0) {
      state.SkipWithError("the kernel did not take the filter");
      return;
    }
    state.SetIterationTime(seconds);
  }
  corvalen::host::FilterBuffer buffer{};
  state.counters["instructions"] =
      static_cast<double>(corvalen::host::systemCallFilter(1, guard, buffer).size());
}

}  // namespace

BENCHMARK(installFilter)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

BENCHMARK_MAIN();
