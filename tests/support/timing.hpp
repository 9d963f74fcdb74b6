#pragma once

// How long a step of a test takes, set beside a baseline taken in the same test: the same run
// without what is measured. A machine that is busy slows both alike, so that a bound stated
// against the baseline holds where a bound in seconds would not.
#include <algorithm>
#include <chrono>
#include <utility>

namespace corvalen::testing {

using Duration = std::chrono::steady_clock::duration;

template <class Step>
Duration timeOf(Step&& step) {
  const auto started = std::chrono::steady_clock::now();
  std::forward<Step>(step)();
  return std::chrono::steady_clock::now() - started;
}

// What `measured` took, and the longer of two runs of `baseline`, one just before it and one just
// after, so that a lull in the machine's load during one of them does not make the bound tight.
struct Timed {
  Duration took;
  Duration baseline;
};

template <class Measured, class Baseline>
Timed timedBeside(Measured&& measured, Baseline&& baseline) {
  const Duration before = timeOf(baseline);
  const Duration took = timeOf(std::forward<Measured>(measured));
  const Duration after = timeOf(std::forward<Baseline>(baseline));
  return {took, std::max(before, after)};
}

// Seconds, for a failure message.
inline double seconds(Duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace corvalen::testing
