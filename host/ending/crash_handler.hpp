#pragma once

// A crash (a bad memory access, an illegal instruction, an arithmetic fault, an abort) ends the
// run with one line, as every other end does, and then by the same signal, so that the exit
// status, the shell's message and the core dump stay as they would be without the host.
namespace corvalen::host {

// Catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on a stack of its own, so that a stack
// overflow is caught too. The handler writes `corvalen: crashed <step>: <what> (<SIGNAL>)`, and
// where the instruction pointer was (refusals.hpp), as the run's final line (final_line.hpp), with
// only async-signal-safe calls and no allocation, then raises the signal again with its default
// action. It finds the object the crash is in through the loader's lock-free lookup
// (code_location.hpp), which it looks up here, or, where the loader has none, among the objects
// noted here and once the module is mapped; outside every object it knows, the bare address. A signal that
// already has a handler when the host starts (a sanitizer's, a crash reporter's) is left to it. A crash
// inside the handler, or a second signal while it runs, ends the process at once by its default action.
void installCrashHandler() noexcept;

}  // namespace corvalen::host
