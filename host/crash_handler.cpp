#include "host/crash_handler.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>

#include "host/final_line.hpp"
#include "host/refusals.hpp"
#include "host/run_step.hpp"

namespace corvalen::host {
namespace {

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The stack the handler runs on, apart from the one a runaway recursion has used up.
constexpr std::size_t kHandlerStackBytes = std::size_t{64} * 1024;
alignas(16) std::array<char, kHandlerStackBytes> handlerStack;

// Whether the handler is already running: a second crash signal ends the process at once.
std::atomic<bool> crashing{false};

void raiseWithDefaultAction(int signal) noexcept {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  // The signal is not blocked in the handler (SA_NODEFER), so the kernel delivers it here.
  static_cast<void>(::syscall(SYS_tgkill, ::syscall(SYS_getpid), ::syscall(SYS_gettid), signal));
}

void onCrash(int signal, siginfo_t* /*info*/, void* /*context*/) {
  if (!crashing.exchange(true)) {
    printFinalLine(refusals::kPrefix, refusals::kCrashed, refusals::crashStepWords(currentStep()), ": ",
                   refusals::crashSignalWords(signal));
  }
  raiseWithDefaultAction(signal);
}

bool hasHandlerAlready(int signal) noexcept {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
}

// Through syscall(), which the host binds at start anyway.
void useHandlerStack() noexcept {
  stack_t stack{};
  stack.ss_sp = handlerStack.data();
  stack.ss_size = handlerStack.size();
  static_cast<void>(::syscall(SYS_sigaltstack, &stack, nullptr));
}

}  // namespace

void installCrashHandler() noexcept {
  useHandlerStack();
  struct sigaction handler {};
  handler.sa_sigaction = &onCrash;
  // Reset to the default as it is entered, and not blocked while it runs: the same crash again,
  // inside the handler, ends the process at once.
  handler.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER);
  for (const int signal : kCrashSignals) {
    if (!hasHandlerAlready(signal)) {
      ::sigaction(signal, &handler, nullptr);
    }
  }
}

}  // namespace corvalen::host
