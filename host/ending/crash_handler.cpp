#include "host/ending/crash_handler.hpp"

#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/ending/code_location.hpp"
#include "host/ending/final_line.hpp"
#include "host/texts/refusals.hpp"
#include "host/texts/run_step.hpp"
#include "platform/errors/bounded_text.hpp"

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

// A number in hexadecimal, written into `digits`, which it is a view of.
using HexDigits = std::array<char, 2 * sizeof(std::uintptr_t)>;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string_view inHex(std::uintptr_t value, HexDigits& digits) noexcept {
  auto* at = digits.end();
  do {
    *--at = kHexDigits[value & 0xfU];
    value >>= 4U;
  } while (value != 0);
  return {at, digits.end()};
}

// A build ID in hexadecimal: SHA-1's 20 bytes, or longer ones up to 64 (the rest is left out).
using BuildIdDigits = std::array<char, std::size_t{2} * 64>;

std::string_view inHex(std::span<const unsigned char> bytes, BuildIdDigits& digits) noexcept {
  std::size_t at = 0;
  for (const unsigned char byte : bytes.first(std::min(bytes.size(), digits.size() / 2))) {
    digits[at++] = kHexDigits[byte >> 4U];
    digits[at++] = kHexDigits[byte & 0xfU];
  }
  return {digits.data(), at};
}

// The crash line's pieces, gathered on the handler's stack: at most 14 (the start's five, where's
// seven, the access's two).
struct CrashLine {
  std::array<std::string_view, console::kMaxPieces> pieces{};
  std::size_t count = 0;

  void add(std::string_view piece) noexcept { pieces[count++] = piece; }
};

// The address that a bad access touched, where the kernel reports one: for a fault it found, not
// for a signal sent (si_code 0 or below) or a general protection fault (SI_KERNEL, no address).
bool reportsAccess(int signal, const siginfo_t& info) noexcept {
  return (signal == SIGSEGV || signal == SIGBUS) && info.si_code > 0 && info.si_code != SI_KERNEL;
}

// The object's file name, quoted and escaped as every line quotes a path: at most four bytes for
// each of its bytes (an escape), and the quotes.
using QuotedName = std::array<char, std::size_t{4} * kMaxLocatedFileName + 2>;

// The room the line's numbers and the object's name are written into, on the handler's stack.
struct Room {
  HexDigits where{};
  QuotedName name{};
  BuildIdDigits buildId{};
  HexDigits access{};
};

// Where the instruction pointer was: in an object the loader mapped, by its file name, offset and
// build ID; or, where none holds it, as it is.
void addWhere(std::uintptr_t address, Room& room, CrashLine& line) noexcept {
  line.add(refusals::kCrashedAt);
  CodeLocation location;
  if (!locate(address, location)) {
    line.add(refusals::kCrashAddress);
    line.add(inHex(address, room.where));
    return;
  }
  errors::BoundedText name(room.name);
  refusals::quoted(name, location.fileName);
  line.add(name.view());
  line.add(refusals::kCrashOffset);
  line.add(inHex(location.offset, room.where));
  if (!location.buildId.empty()) {
    line.add(refusals::kCrashBuildId);
    line.add(inHex(location.buildId, room.buildId));
    line.add(refusals::kCrashBuildIdEnd);
  }
}

void printCrashLine(int signal, const siginfo_t& info, const ucontext_t& context) noexcept {
  CrashLine line;
  line.add(refusals::kPrefix);
  line.add(refusals::kCrashed);
  line.add(refusals::crashStepWords(currentStep()));
  line.add(": ");
  line.add(refusals::crashSignalWords(signal));
  Room room;
  addWhere(static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]), room, line);
  if (reportsAccess(signal, info)) {
    line.add(refusals::kCrashAccessing);
    line.add(inHex(reinterpret_cast<std::uintptr_t>(info.si_addr), room.access));
  }
  writeFinalLine(std::span(line.pieces.data(), line.count));
}

void onCrash(int signal, siginfo_t* info, void* context) {
  if (!crashing.exchange(true)) {
    printCrashLine(signal, *info, *static_cast<const ucontext_t*>(context));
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
  findObjectsForCrashes();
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
