#include "host/confinement/system_call_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "host/confinement/system_call_table.hpp"

namespace corvalen::host {
namespace {

using filter_table::CallRule;
using filter_table::Check;
using filter_table::Where;

// The bit that makes a call number x32's.
constexpr std::uint32_t kX32Bit = 0x40000000;

// Every flag of clone that makes a new namespace. CLONE_NEWTIME shares its bit with the exit
// signal in clone's flags, and only clone3 and unshare take it: both are refused whole.
constexpr std::uint32_t kNewNamespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// A thread shares everything with the process and ends with it; anything else clone makes is a
// process that could outlive the run.
constexpr std::uint32_t kThread = CLONE_THREAD;

#if defined(__SANITIZE_ADDRESS__)
#define CORVALEN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALEN_LEAK_CHECKED 1
#endif
#endif
#if defined(CORVALEN_LEAK_CHECKED)
// LeakSanitizer's check at exit runs in a tracer of its own, which it starts with exactly these
// flags, and which attaches to each thread, reads its registers and lets it go: a build under the
// sanitizers lets that one clone and those requests through, so that it keeps its check.
constexpr std::uint32_t kLeakCheckTracer = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
constexpr std::array<std::uint32_t, 6> kLeakCheckRequests = {PTRACE_ATTACH, PTRACE_DETACH,  PTRACE_CONT,
                                                             PTRACE_KILL,   PTRACE_GETREGS, PTRACE_GETREGSET};
#endif

// personality(2)'s one setting left to the module, and the value that only asks.
constexpr std::uint32_t kLinuxPersonality = 0;
constexpr std::uint32_t kAskPersonality = 0xFFFFFFFF;

// What an open that changes the file system asks for: an access mode that writes (O_WRONLY,
// O_RDWR, or the two bits together, which some drivers read as neither), making the file,
// truncating it, or an unnamed file to write (O_TMPFILE's own bit, without the O_DIRECTORY it
// carries, which a read of a folder uses).
constexpr std::uint32_t kTmpFileBit = 020000000;
constexpr std::uint32_t kChangingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit;

// What stands in the program for the process's id until it is installed: no process has it (the
// kernel's ids stop at 2^22), so that a program left unpatched refuses every signal rather than
// letting one through.
constexpr std::uint32_t kThisProcessUnset = 0x7FFFFFFF;

// The ioctl type of a command: its bits 8 to 15.
constexpr std::uint32_t kCommandType = 0xFF00;

// The words of the call record the program reads. x86-64 is little-endian: an argument's low 32
// bits come first.
constexpr std::uint32_t kArchitecture = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr std::uint32_t lowWordOfArgument(std::size_t index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

constexpr std::uint32_t failWith(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

constexpr sock_filter load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

constexpr sock_filter give(std::uint32_t action) {
  return BPF_STMT(BPF_RET | BPF_K, action);
}

// Jumps over `skip` instructions unless the accumulator is `value`.
constexpr sock_filter unlessEqual(std::uint32_t value, std::uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

// The most places for the process's id a program holds.
constexpr std::size_t kMostPatches = 8;

// The program, as it is built, with the places of the instructions that compare with the
// process's id.
class Program {
 public:
  constexpr void add(std::initializer_list<sock_filter> instructions) {
    for (const sock_filter& instruction : instructions) {
      instructions_.at(size_++) = instruction;
    }
  }
  // Compares the accumulator with the process's id, which the installed program holds.
  constexpr void addThisProcessJump(std::uint8_t ifEqual, std::uint8_t ifNot) {
    patches_.at(patchCount_++) = size_;
    add({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisProcessUnset, ifEqual, ifNot)});
  }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr const sock_filter& operator[](std::size_t index) const {
    return instructions_.at(index);
  }
  [[nodiscard]] constexpr std::size_t patchCount() const { return patchCount_; }
  [[nodiscard]] constexpr std::size_t patch(std::size_t index) const { return patches_.at(index); }

 private:
  std::array<sock_filter, kMostFilterInstructions> instructions_{};
  std::size_t size_ = 0;
  std::array<std::size_t, kMostPatches> patches_{};
  std::size_t patchCount_ = 0;
};

constexpr std::uint8_t jumpOver(std::size_t instructions) {
  if (instructions > 255) {
    throw "a jump farther than classic BPF reaches";
  }
  return static_cast<std::uint8_t>(instructions);
}

// An action of several checks as it is written: each jump names where it goes by a label, which
// `addTo` turns into the offsets classic BPF takes. Every such action ends in letting the call
// through (kAllow) and refusing it (kRefuse).
class Action {
 public:
  static constexpr int kNext = -1;
  static constexpr int kAllow = 0;
  static constexpr int kRefuse = 1;

  constexpr void add(sock_filter instruction) {
    steps_.at(count_++) = Step{instruction, kNext, kNext, false};
  }
  constexpr void jump(std::uint16_t condition, std::uint32_t value, int ifTrue, int ifFalse) {
    steps_.at(count_++) = Step{BPF_JUMP(BPF_JMP | condition | BPF_K, value, 0, 0), ifTrue, ifFalse, false};
  }
  constexpr void jumpIfThisProcess(int ifTrue, int ifFalse) {
    steps_.at(count_++) =
        Step{BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisProcessUnset, 0, 0), ifTrue, ifFalse, true};
  }
  // A label of its own, which `mark` then places before the next step.
  constexpr int label() { return labelCount_++; }
  constexpr void mark(int label) { labels_.at(static_cast<std::size_t>(label)) = count_; }

  constexpr void addTo(Program& program, int error) const {
    for (std::size_t at = 0; at < count_; ++at) {
      const Step& step = steps_.at(at);
      if (BPF_CLASS(step.instruction.code) != BPF_JMP) {
        program.add({step.instruction});
      } else if (step.thisProcess) {
        program.addThisProcessJump(offset(at, step.ifTrue), offset(at, step.ifFalse));
      } else {
        program.add({BPF_JUMP(step.instruction.code, step.instruction.k, offset(at, step.ifTrue),
                              offset(at, step.ifFalse))});
      }
    }
    program.add({give(SECCOMP_RET_ALLOW), give(failWith(error))});
  }

 private:
  struct Step {
    sock_filter instruction;
    int ifTrue;
    int ifFalse;
    bool thisProcess;
  };

  [[nodiscard]] constexpr std::uint8_t offset(std::size_t from, int target) const {
    if (target == kNext) {
      return 0;
    }
    const std::size_t to = target == kAllow    ? count_
                           : target == kRefuse ? count_ + 1
                                               : labels_.at(static_cast<std::size_t>(target));
    if (to <= from) {
      throw "a jump backwards";
    }
    return jumpOver(to - from - 1);
  }

  std::array<Step, 96> steps_{};
  std::size_t count_ = 0;
  std::array<std::size_t, 48> labels_{};
  int labelCount_ = kRefuse + 1;
};

// Refuses the command in the accumulator where it lies in `commands`.
constexpr void refuseCommands(Action& action, const filter_table::Commands& commands) {
  if (commands.first == commands.last) {
    action.jump(BPF_JEQ, commands.first, Action::kRefuse, Action::kNext);
    return;
  }
  const int past = action.label();
  action.jump(BPF_JGT, commands.last, past, Action::kNext);
  action.jump(BPF_JGE, commands.first, Action::kRefuse, Action::kNext);
  action.mark(past);
}

// ioctl: the command's low 32 bits, as the kernel reads them, refused where kTerminalCommands
// holds it or its type is one of kFileSystemTypes (but for the reads of kFileSystemReads); TCSBRK
// where it asks for a break, and TCFLSH but for the module's own output.
constexpr void addCommandAction(Program& program, int error) {
  Action action;
  const int sendBreak = action.label();
  const int flush = action.label();
  action.add(load(lowWordOfArgument(1)));
  action.jump(BPF_JEQ, filter_table::kSendBreak.first, sendBreak, Action::kNext);
  action.jump(BPF_JEQ, filter_table::kFlush.first, flush, Action::kNext);
  for (const filter_table::Commands& commands : filter_table::kTerminalCommands) {
    refuseCommands(action, commands);
  }
  for (const filter_table::Commands& read : filter_table::kFileSystemReads) {
    action.jump(BPF_JEQ, read.first, Action::kAllow, Action::kNext);
  }
  action.add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kCommandType));
  for (const filter_table::CommandType& type : filter_table::kFileSystemTypes) {
    const bool last = &type == &filter_table::kFileSystemTypes.back();
    action.jump(BPF_JEQ, type.type << 8U, Action::kRefuse, last ? Action::kAllow : Action::kNext);
  }
  action.mark(sendBreak);
  action.add(load(lowWordOfArgument(2)));
  action.jump(BPF_JEQ, 0, Action::kRefuse, Action::kAllow);
  action.mark(flush);
  action.add(load(lowWordOfArgument(2)));
  action.jump(BPF_JEQ, TCOFLUSH, Action::kAllow, Action::kRefuse);
  action.addTo(program, error);
}

// fcntl: leases refused, an owner set through memory (F_SETOWN_EX) refused, and F_SETOWN only to
// the process itself or 0, so that no SIGIO or SIGURG reaches another process.
constexpr void addFileControlAction(Program& program, int error) {
  Action action;
  const int owner = action.label();
  action.add(load(lowWordOfArgument(1)));
  action.jump(BPF_JEQ, F_SETLEASE, Action::kRefuse, Action::kNext);
  action.jump(BPF_JEQ, F_SETOWN_EX, Action::kRefuse, Action::kNext);
  action.jump(BPF_JEQ, F_SETOWN, owner, Action::kAllow);
  action.mark(owner);
  action.add(load(lowWordOfArgument(2)));
  action.jump(BPF_JEQ, 0, Action::kAllow, Action::kNext);
  action.jumpIfThisProcess(Action::kAllow, Action::kRefuse);
  action.addTo(program, error);
}

// clone: a thread, and no new namespace; under LeakSanitizer its tracer too.
constexpr void addCloneFlagsAction(Program& program, int error) {
  program.add({load(lowWordOfArgument(0))});
#if defined(CORVALEN_LEAK_CHECKED)
  program.add({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLeakCheckTracer, 2, 0)});
#endif
  program.add({BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 2, 0),
               BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kThread, 0, 1), give(SECCOMP_RET_ALLOW),
               give(failWith(error))});
}

// ptrace: refused; under LeakSanitizer its tracer's requests are let through.
constexpr void addTracingAction(Program& program, int error) {
#if defined(CORVALEN_LEAK_CHECKED)
  Action action;
  action.add(load(lowWordOfArgument(0)));
  for (const std::uint32_t& request : kLeakCheckRequests) {
    const bool last = &request == &kLeakCheckRequests.back();
    action.jump(BPF_JEQ, request, Action::kAllow, last ? Action::kRefuse : Action::kNext);
  }
  action.addTo(program, error);
#else
  program.add({give(failWith(error))});
#endif
}

// What a call of the rule's number gets, the accumulator holding its number.
constexpr void addAction(Program& program, const CallRule& call) {
  switch (call.check) {
    case Check::kAlways: program.add({give(failWith(call.error))}); break;
    case Check::kTracing: addTracingAction(program, call.error); break;
    case Check::kCommand: addCommandAction(program, call.error); break;
    case Check::kThread: addCloneFlagsAction(program, call.error); break;
    case Check::kFileControl: addFileControlAction(program, call.error); break;
    case Check::kThisProcess:
      program.add({load(lowWordOfArgument(0))});
      program.addThisProcessJump(0, 1);
      program.add({give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Check::kCaller:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                   give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Check::kCallerOfKind:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 3),
                   load(lowWordOfArgument(1)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                   give(SECCOMP_RET_ALLOW), give(failWith(call.error))});
      break;
    case Check::kPersonality:
      program.add({load(lowWordOfArgument(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLinuxPersonality, 2, 0),
                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAskPersonality, 1, 0), give(failWith(call.error)),
                   give(SECCOMP_RET_ALLOW)});
      break;
    // A writing access mode is Landlock's to decide: it handles writing and, from ABI 3,
    // truncating. Read-only with O_TRUNC truncates with the read right alone before ABI 3.
    case Check::kTruncatingRead:
      program.add({load(lowWordOfArgument(call.value)), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_ACCMODE, 1, 0),
                   BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 1, 0), give(SECCOMP_RET_ALLOW),
                   give(failWith(call.error))});
      break;
    case Check::kChangingOpen:
      program.add({load(lowWordOfArgument(call.value)),
                   BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpenFlags, 1, 0), give(SECCOMP_RET_ALLOW),
                   give(failWith(call.error))});
      break;
  }
}

constexpr std::size_t actionSize(const CallRule& call) {
  Program scratch;
  addAction(scratch, call);
  return scratch.size();
}

// The rules of one program, in the order of their numbers: every kernel's, and where the filter
// guards the file system, those that hold only there, each in place of the call's other rule.
struct Rules {
  std::array<CallRule, filter_table::kCallRules.size()> rules{};
  std::size_t count = 0;
};

constexpr bool replacedWithoutLandlock(const CallRule& rule) {
  return std::any_of(filter_table::kCallRules.begin(), filter_table::kCallRules.end(),
                     [&](const CallRule& other) {
                       return other.number == rule.number && other.where == Where::kWithoutLandlock;
                     });
}

constexpr Rules rulesFor(FileSystemGuard guard) {
  Rules chosen;
  for (const CallRule& rule : filter_table::kCallRules) {
    const bool holds = guard == FileSystemGuard::kFilter
                           ? rule.where == Where::kWithoutLandlock || !replacedWithoutLandlock(rule)
                           : rule.where == Where::kEveryKernel;
    if (holds) {
      chosen.rules.at(chosen.count++) = rule;
    }
  }
  const auto end = chosen.rules.begin() + static_cast<std::ptrdiff_t>(chosen.count);
  std::sort(chosen.rules.begin(), end,
            [](const CallRule& a, const CallRule& b) { return a.number < b.number; });
  for (std::size_t i = 1; i < chosen.count; ++i) {
    if (chosen.rules.at(i - 1).number == chosen.rules.at(i).number) {
      throw "a call with two rules";
    }
  }
  return chosen;
}

// Calls of consecutive numbers that are refused whole with the same error, checked as one.
struct Span {
  std::uint32_t last;
  CallRule call;  // its number the span's first
  std::size_t actionSize;
};

constexpr bool continues(const Span& span, const CallRule& next) {
  return span.call.check == Check::kAlways && next.check == Check::kAlways && span.call.error == next.error &&
         span.last + 1 == next.number;
}

struct Spans {
  std::array<Span, filter_table::kCallRules.size()> spans{};
  std::size_t count = 0;

  [[nodiscard]] constexpr const Span& at(std::size_t index) const { return spans.at(index); }
};

constexpr Spans spansOf(const Rules& rules) {
  Spans spans;
  for (std::size_t i = 0; i < rules.count; ++i) {
    const CallRule& call = rules.rules.at(i);
    if (spans.count > 0 && continues(spans.spans.at(spans.count - 1), call)) {
      spans.spans.at(spans.count - 1).last = call.number;
    } else {
      spans.spans.at(spans.count++) = Span{call.number, call, actionSize(call)};
    }
  }
  return spans;
}

// The instructions that check that the accumulator is in `span` before its action.
constexpr std::size_t checkSize(const Span& span) {
  return span.call.number == span.last ? 1 : 2;
}

constexpr void addSpan(Program& program, const Span& span) {
  if (span.call.number == span.last) {
    program.add({unlessEqual(span.call.number, jumpOver(span.actionSize))});
  } else {
    program.add({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, span.call.number, 0, jumpOver(span.actionSize + 1)),
                 BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, span.last, jumpOver(span.actionSize), 0)});
  }
  addAction(program, span.call);
}

// A range of spans few enough to be looked through one by one.
constexpr std::size_t kSpansInALeaf = 4;

constexpr std::size_t treeSize(const Spans& spans, std::size_t first, std::size_t end) {
  if (end - first <= kSpansInALeaf) {
    std::size_t size = 1;  // the call none of them holds is let through
    for (std::size_t i = first; i < end; ++i) {
      size += checkSize(spans.at(i)) + spans.at(i).actionSize;
    }
    return size;
  }
  const std::size_t middle = first + (end - first) / 2;
  return 1 + treeSize(spans, first, middle) + treeSize(spans, middle, end);
}

// The spans [first, end) as a search tree on the call's number, so that every call runs a few
// comparisons rather than one for each rule: the kernel, too, runs the filter for every call
// number as it takes it, to know which calls it always lets through.
constexpr void addTree(Program& program, const Spans& spans, std::size_t first, std::size_t end) {
  if (end - first <= kSpansInALeaf) {
    for (std::size_t i = first; i < end; ++i) {
      addSpan(program, spans.at(i));
    }
    program.add({give(SECCOMP_RET_ALLOW)});
    return;
  }
  const std::size_t middle = first + (end - first) / 2;
  program.add({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, spans.at(middle).call.number,
                        jumpOver(treeSize(spans, first, middle)), 0)});
  addTree(program, spans, first, middle);
  addTree(program, spans, middle, end);
}

constexpr Program buildFilter(FileSystemGuard guard) {
  Program program;
  // Another numbering of the calls (i386's, or x32's within x86-64's) would escape every rule.
  program.add({load(kArchitecture), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
               give(failWith(EPERM))});
  program.add({load(kNumber), BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1), give(failWith(EPERM))});
  const Spans spans = spansOf(rulesFor(guard));
  addTree(program, spans, 0, spans.count);
  return program;
}

// A program as the host holds it: its instructions, and the places of the process's id in them.
template <std::size_t kSize, std::size_t kPatches>
struct BuiltFilter {
  std::array<sock_filter, kSize> instructions;
  std::array<std::uint16_t, kPatches> patches;
};

template <FileSystemGuard kGuard>
constexpr auto kFilter = [] {
  constexpr Program kBuilt = buildFilter(kGuard);
  BuiltFilter<kBuilt.size(), kBuilt.patchCount()> filter{};
  for (std::size_t i = 0; i < kBuilt.size(); ++i) {
    filter.instructions.at(i) = kBuilt[i];
  }
  for (std::size_t i = 0; i < kBuilt.patchCount(); ++i) {
    filter.patches.at(i) = static_cast<std::uint16_t>(kBuilt.patch(i));
  }
  return filter;
}();

// The program copied into `buffer`, its places given the process's id.
template <typename Filter>
std::span<const sock_filter> patched(const Filter& filter, pid_t self, FilterBuffer& buffer) noexcept {
  std::copy(filter.instructions.begin(), filter.instructions.end(), buffer.begin());
  for (const std::uint16_t at : filter.patches) {
    buffer.at(at).k = static_cast<std::uint32_t>(self);
  }
  return std::span(buffer).first(filter.instructions.size());
}

}  // namespace

std::span<const sock_filter> systemCallFilter(pid_t self, FileSystemGuard guard,
                                              FilterBuffer& buffer) noexcept {
  return guard == FileSystemGuard::kLandlock ? patched(kFilter<FileSystemGuard::kLandlock>, self, buffer)
                                             : patched(kFilter<FileSystemGuard::kFilter>, self, buffer);
}

}  // namespace corvalen::host
