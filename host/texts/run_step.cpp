#include "host/texts/run_step.hpp"

#include <atomic>

namespace corvalen::host {
namespace {

// Lock-free, so that a signal handler reads it whole.
std::atomic<RunStep> step{RunStep::kStarting};
static_assert(std::atomic<RunStep>::is_always_lock_free);

}  // namespace

void enterStep(RunStep next) noexcept {
  step.store(next, std::memory_order_relaxed);
}

RunStep currentStep() noexcept {
  return step.load(std::memory_order_relaxed);
}

}  // namespace corvalen::host
