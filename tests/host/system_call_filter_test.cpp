// The system-call filter, run over call records as the kernel would run it: those a live test on
// this machine cannot make (i386's int 0x80 faults here; x32 may be missing from a kernel), and
// the arguments it tells apart. The live tests (confinement_test.cpp) show that the kernel takes it.
#include "host/confinement/system_call_filter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

namespace corvalen::testing {
namespace {

// What a classic BPF program gives for `record`, run as the kernel runs a seccomp filter: the few
// instructions a filter is made of, every jump checked to land inside the program.
std::uint32_t runFilter(std::span<const sock_filter> program, const seccomp_data& record) {
  // The accumulator, classic BPF's A register, starts at 0 as the kernel's does. Each load
  // replaces all of its 32 bits, and the AND step and the four jumps read it. No X register or
  // scratch memory is kept, since the filter's instructions need neither.
  std::uint32_t accumulator = 0;
  // `at` only grows, because every case either adds at least 1 to it or returns. So the loop ends
  // by a return, by one of the throws, or by leaving the program's range and reaching the throw
  // below it.
  for (std::size_t at = 0; at < program.size();) {
    const sock_filter& instruction = program[at];
    // Classic BPF jumps count from the following instruction, and jt and jf are unsigned bytes, so
    // control only moves forward and no program can loop. For example, at 5 a taken test with jt 2
    // goes to 8, and an untaken one with jf 0 goes to 6. The lambda is made anew for each
    // instruction, so it reads that instruction's offsets.
    const auto jump = [&](bool taken) { at += 1 + (taken ? instruction.jt : instruction.jf); };
    switch (instruction.code) {
      // Loads the 32-bit word at byte k of seccomp_data: nr at 0, arch at 4, the instruction
      // pointer at 8 and args[i] at 16 + 8i. On little-endian x86-64 an argument's low half is at
      // 16 + 8i and its high half 4 bytes on, so telling a whole 64-bit argument apart takes two
      // loads.
      case BPF_LD | BPF_W | BPF_ABS:
        // Loads outside the 64-byte record, or not on a 4-byte boundary, fail the test, as the
        // kernel refuses such a filter. So k 60 passes (60 + 4 = 64), while k 64 and k 62 throw.
        // The sum is taken in size_t, so a k near 2^32 cannot wrap below the bound.
        if (instruction.k + sizeof accumulator > sizeof record || instruction.k % 4 != 0) {
          throw std::logic_error("a load outside the call record");
        }
        // Copied rather than cast, so the word is read in the host's byte order, as the kernel
        // reads it, with no alignment or aliasing assumptions.
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&record) + instruction.k, sizeof accumulator);
        // A load never branches: control goes on to the next instruction.
        ++at;
        break;
      // The four jumps compare the 32-bit accumulator with k unsigned, as classic BPF does. So
      // AT_FDCWD, negative as an int, is 0xFFFFFF9C here and is greater than any small descriptor.
      case BPF_JMP | BPF_JEQ | BPF_K: jump(accumulator == instruction.k); break;
      case BPF_JMP | BPF_JGE | BPF_K: jump(accumulator >= instruction.k); break;
      case BPF_JMP | BPF_JGT | BPF_K: jump(accumulator > instruction.k); break;
      // Taken when any bit of k is set in the accumulator. With 0x201 in the accumulator, k 0x200
      // jumps true and k 0x400 false.
      case BPF_JMP | BPF_JSET | BPF_K: jump((accumulator & instruction.k) != 0); break;
      // Masks the accumulator in place, so a following jump compares only the bits kept; for
      // example 0x8241 AND 0x3 leaves 0x1.
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= instruction.k;
        ++at;
        break;
      // The program's verdict is the whole return word, action bits and errno together. The tests
      // compare it as it is with kAllowed or failedWith(...).
      case BPF_RET | BPF_K: return instruction.k;
      // Any other opcode throws: an X-register instruction, an indirect load, a negative-offset
      // load. A change to the filter that uses one then shows as a failing test rather than a
      // wrong verdict.
      default:
        throw std::logic_error("an instruction this runner does not know: " +
                               std::to_string(instruction.code));
    }
  }
  // Reached when control falls off a last instruction that is not a return, or when a jump lands
  // past the end. The kernel refuses a program whose last instruction is not a return, which
  // FitsWhatTheKernelTakes checks for the real programs.
  throw std::logic_error("the program runs past its end");
}

// The allow word, with no data bits, exactly as a filter returns it to let a call through.
constexpr std::uint32_t kAllowed = SECCOMP_RET_ALLOW;
// The word a filter returns to make the call fail with `error`: SECCOMP_RET_ERRNO in the action
// bits and the errno in the low 16 data bits. So failedWith(EPERM) is SECCOMP_RET_ERRNO | 1. It is
// constexpr so the table and the build-dependent constants can use it.
constexpr std::uint32_t failedWith(int error) {
  return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
}

// What a row expects where Landlock is not in force: the same as where it is, unless it says.
constexpr std::uint32_t kAsWithLandlock = 0xFFFFFFFF;

// One row of the table: the call record to build and the word each of the two programs must
// return. third and actionWithoutLandlock have defaults, so they come after action. A row giving
// only two arguments leaves the third at 0, and a row that sets actionWithoutLandlock must spell
// out a third as well, as the open and name rows do with their 0.
struct CallRow {
  const char* name;
  std::uint32_t architecture;
  std::uint32_t number;
  std::uint64_t first;   // the call's first argument
  std::uint64_t second;  // and its second
  // The word expected where Landlock is in force, compared whole with what the program returns.
  std::uint32_t action;
  std::uint64_t third = 0;  // and its third
  // Left at the sentinel, the row expects the same in both programs. No real action in the table
  // equals 0xFFFFFFFF, so the sentinel never hides one.
  std::uint32_t actionWithoutLandlock = kAsWithLandlock;
};

// GoogleTest finds this by argument-dependent lookup. It prints the row's name in a failure
// message in place of a dump of the struct's bytes.
void PrintTo(const CallRow& row, std::ostream* out) {
  *out << row.name;
}

// The arch word of every x86-64 row, x32's included. The i386 rows give AUDIT_ARCH_I386, and one
// row gives 0 to stand for an architecture the filter does not name.
constexpr std::uint32_t kX86_64 = AUDIT_ARCH_X86_64;
// Set in the call number of the x32 rows, whose arch word is still x86-64. Only this bit tells
// kX32Bit | SYS_read from x86-64's own read, which is allowed. The result still fits
// seccomp_data's int nr.
constexpr std::uint32_t kX32Bit = 0x40000000;
// The upper half of a 64-bit argument. The rows that set it show the action following the
// argument's low 32 bits: TIOCSTI with these bits is still refused and TCGETS still allowed.
// CLONE_VM with them, and nothing else, is still not a thread's set.
constexpr std::uint64_t kHighBits = 0xFFFFFFFF00000000ULL;
// The exact set a thread's clone must carry to be allowed. The same set plus CLONE_NEWCGROUP is
// refused, as are a plain SIGCHLD and CLONE_VM | CLONE_VFORK | SIGCHLD.
constexpr std::uint64_t kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS;
// The flags with which LeakSanitizer starts the tracer of its check at exit: let through in a build
// under the sanitizers only.
constexpr std::uint64_t kLeakCheckTracer = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the leak check's tracer clone and its PTRACE_ATTACH must get through, so
// both rows expect allow. The expectation turns on the same macro at build time, so the table
// holds in either kind of build.
constexpr std::uint32_t kLeakCheckTracerAction = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kTracerAction = SECCOMP_RET_ALLOW;
#else
// In a build without the sanitizer, both are refused with EPERM, like any other process-making
// clone or attach.
constexpr std::uint32_t kLeakCheckTracerAction = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kTracerAction = SECCOMP_RET_ERRNO | EPERM;
#endif
// ioprio_set's kinds of "who", as in <linux/ioprio.h>.
constexpr std::uint64_t kIoprioProcess = 1;
// who as a process group: refused even with 0 for "the caller's", as is who as a user on the next
// line.
constexpr std::uint64_t kIoprioGroup = 2;
constexpr std::uint64_t kIoprioUser = 3;
// Any process id other than kSelf. Rows use it wherever a call names another process, and the
// per-process test below writes programs for it too.
constexpr std::uint64_t kOtherProcess = 4321;
// The id of the process the filter is written for, and what each id becomes as a process group.
constexpr std::uint64_t kSelf = 1234;
// kill and F_SETOWN read a negative id as a process group. This gives -process as the 32-bit word
// the kernel reads, with the upper 32 bits left 0. groupOf(1234) is 0xFFFFFB2E, and groupOf(1) is
// 0xFFFFFFFF, which kill reads as -1, every process it may signal.
constexpr std::uint64_t groupOf(std::uint64_t process) {
  return static_cast<std::uint32_t>(-static_cast<std::int32_t>(process));
}
// What the kernel makes of an open's flags where the row gives them as its second or third argument.
constexpr std::uint64_t kTmpFile = O_TMPFILE | O_RDWR;
// AT_FDCWD as a call's argument.
constexpr std::uint64_t kHere = static_cast<std::uint32_t>(AT_FDCWD);

// The filter as the host installs it for the process kSelf.
std::span<const sock_filter> filterOf(host::FileSystemGuard guard, host::FilterBuffer& buffer) {
  // Builds the host's program with kSelf as the process's id, so in the rows kSelf is the one
  // whose signals the program lets through. Both programs of a row are written into the same
  // buffer, each run before the next is written.
  return host::systemCallFilter(static_cast<pid_t>(kSelf), guard, buffer);
}

// No state of its own: each row of the table below becomes one test of GivesEachCallItsAction.
class SystemCallFilter : public ::testing::TestWithParam<CallRow> {};

// Runs the same call record through both programs the host can install: one where Landlock guards
// the file system and one where the filter alone does.
TEST_P(SystemCallFilter, GivesEachCallItsAction) {
  const CallRow& row = GetParam();
  // Value-initialized, so the instruction pointer and args[3] to args[5] are 0 for any program
  // that reads them.
  seccomp_data record{};
  record.arch = row.architecture;
  // nr is an int in seccomp_data. Every number in the table, x32's with kX32Bit set included, is
  // below 2^31 and keeps its value.
  record.nr = static_cast<int>(row.number);
  record.args[0] = row.first;
  record.args[1] = row.second;
  record.args[2] = row.third;
  // One buffer for both programs. The first span is run and its verdict compared before filterOf
  // writes the second into the buffer.
  host::FilterBuffer buffer{};
  EXPECT_EQ(runFilter(filterOf(host::FileSystemGuard::kLandlock, buffer), record), row.action)
      << "where Landlock is in force";
  // Resolves the sentinel. OpenToWrite expects kAllowed with Landlock and failedWith(EACCES)
  // without, while Read, giving no second action, expects kAllowed in both.
  const std::uint32_t withoutLandlock =
      row.actionWithoutLandlock == kAsWithLandlock ? row.action : row.actionWithoutLandlock;
  EXPECT_EQ(runFilter(filterOf(host::FileSystemGuard::kFilter, buffer), record), withoutLandlock)
      << "where Landlock is not in force";
}

// Each row's name becomes its test's name through the lambda at the end, so the names must stay
// unique and made of letters and digits. A row's arguments are those of the call its number names
// on that architecture. Where a row shows a third argument after the action, it is CallRow's field
// order, not the call's, that puts it there.
INSTANTIATE_TEST_SUITE_P(
    Confinement, SystemCallFilter,
    ::testing::Values(
        // Another numbering of the calls is refused whole, whatever call it names.
        CallRow{"I386Socketcall", AUDIT_ARCH_I386, 102, 1, 0, failedWith(EPERM)},
        CallRow{"I386Write", AUDIT_ARCH_I386, 4, 1, 0, failedWith(EPERM)},
        CallRow{"I386Ioctl", AUDIT_ARCH_I386, 54, 0, TIOCSTI, failedWith(EPERM)},
        CallRow{"X32Socket", kX86_64, kX32Bit | SYS_socket, AF_UNIX, 0, failedWith(EPERM)},
        CallRow{"X32Read", kX86_64, kX32Bit | SYS_read, 0, 0, failedWith(EPERM)},
        CallRow{"X32Ioctl", kX86_64, kX32Bit | 514, 0, TIOCSTI, failedWith(EPERM)},  // x32's own ioctl
        CallRow{"AnArchitectureOfNoName", 0, SYS_read, 0, 0, failedWith(EPERM)},
        // x86-64's own.
        CallRow{"Read", kX86_64, SYS_read, 0, 0, kAllowed},
        CallRow{"Socket", kX86_64, SYS_socket, AF_UNIX, SOCK_STREAM, failedWith(EAFNOSUPPORT)},
        CallRow{"SocketPair", kX86_64, SYS_socketpair, AF_UNIX, SOCK_STREAM, kAllowed},
        CallRow{"IoctlTiocsti", kX86_64, SYS_ioctl, 0, TIOCSTI, failedWith(EPERM)},
        CallRow{"IoctlTiocstiWithHighBits", kX86_64, SYS_ioctl, 0, kHighBits | TIOCSTI, failedWith(EPERM)},
        CallRow{"IoctlTioclinux", kX86_64, SYS_ioctl, 0, TIOCLINUX, failedWith(EPERM)},
        CallRow{"IoctlTioclinuxWithHighBits", kX86_64, SYS_ioctl, 0, kHighBits | TIOCLINUX,
                failedWith(EPERM)},
        CallRow{"IoctlTcgets", kX86_64, SYS_ioctl, 0, TCGETS, kAllowed},
        // The terminal's state: each kind the filter refuses, and what only asks or waits.
        CallRow{"IoctlTcsets", kX86_64, SYS_ioctl, 0, TCSETS, failedWith(EPERM)},
        CallRow{"IoctlTcsetsfWithHighBits", kX86_64, SYS_ioctl, 0, kHighBits | TCSETSF, failedWith(EPERM)},
        CallRow{"IoctlTcsetaw", kX86_64, SYS_ioctl, 0, TCSETAW, failedWith(EPERM)},
        CallRow{"IoctlTcsetsw2", kX86_64, SYS_ioctl, 0, 0x402C542C, failedWith(EPERM)},
        CallRow{"IoctlTcsetx", kX86_64, SYS_ioctl, 0, 0x5433, failedWith(EPERM)},
        CallRow{"IoctlTiocslcktrmios", kX86_64, SYS_ioctl, 0, TIOCSLCKTRMIOS, failedWith(EPERM)},
        CallRow{"IoctlTiocswinsz", kX86_64, SYS_ioctl, 0, TIOCSWINSZ, failedWith(EPERM)},
        CallRow{"IoctlTiocsetd", kX86_64, SYS_ioctl, 0, TIOCSETD, failedWith(EPERM)},
        CallRow{"IoctlTiocexcl", kX86_64, SYS_ioctl, 0, TIOCEXCL, failedWith(EPERM)},
        CallRow{"IoctlTiocnxcl", kX86_64, SYS_ioctl, 0, TIOCNXCL, failedWith(EPERM)},
        CallRow{"IoctlTioccons", kX86_64, SYS_ioctl, 0, TIOCCONS, failedWith(EPERM)},
        CallRow{"IoctlTiocsctty", kX86_64, SYS_ioctl, 0, TIOCSCTTY, failedWith(EPERM)},
        CallRow{"IoctlTiocnotty", kX86_64, SYS_ioctl, 0, TIOCNOTTY, failedWith(EPERM)},
        CallRow{"IoctlTiocspgrp", kX86_64, SYS_ioctl, 0, TIOCSPGRP, failedWith(EPERM)},
        CallRow{"IoctlTcxonc", kX86_64, SYS_ioctl, 0, TCXONC, failedWith(EPERM)},
        CallRow{"IoctlTiocmset", kX86_64, SYS_ioctl, 0, TIOCMSET, failedWith(EPERM)},
        CallRow{"IoctlTiocmbis", kX86_64, SYS_ioctl, 0, TIOCMBIS, failedWith(EPERM)},
        CallRow{"IoctlTiocssoftcar", kX86_64, SYS_ioctl, 0, TIOCSSOFTCAR, failedWith(EPERM)},
        CallRow{"IoctlTiocsserial", kX86_64, SYS_ioctl, 0, TIOCSSERIAL, failedWith(EPERM)},
        CallRow{"IoctlTiocsrs485", kX86_64, SYS_ioctl, 0, 0xC020542F, failedWith(EPERM)},
        CallRow{"IoctlTcsbrkABreak", kX86_64, SYS_ioctl, 0, TCSBRK, failedWith(EPERM), 0},
        CallRow{"IoctlTcsbrkADrain", kX86_64, SYS_ioctl, 0, TCSBRK, kAllowed, 1},
        CallRow{"IoctlTcsbrkp", kX86_64, SYS_ioctl, 0, TCSBRKP, failedWith(EPERM)},
        CallRow{"IoctlTiocsbrk", kX86_64, SYS_ioctl, 0, TIOCSBRK, failedWith(EPERM)},
        CallRow{"IoctlTioccbrk", kX86_64, SYS_ioctl, 0, TIOCCBRK, failedWith(EPERM)},
        CallRow{"IoctlTiocvhangup", kX86_64, SYS_ioctl, 0, TIOCVHANGUP, failedWith(EPERM)},
        CallRow{"IoctlKdskbmode", kX86_64, SYS_ioctl, 0, 0x4B45, failedWith(EPERM)},
        CallRow{"IoctlVtActivate", kX86_64, SYS_ioctl, 0, 0x5606, failedWith(EPERM)},
        CallRow{"IoctlTiocgwinsz", kX86_64, SYS_ioctl, 0, TIOCGWINSZ, kAllowed},
        CallRow{"IoctlTiocgpgrp", kX86_64, SYS_ioctl, 0, TIOCGPGRP, kAllowed},
        // Flushing the input the user typed ahead for the shell; the module's own output may go.
        CallRow{"IoctlTcflshInput", kX86_64, SYS_ioctl, 0, TCFLSH, failedWith(EPERM), TCIFLUSH},
        CallRow{"IoctlTcflshBoth", kX86_64, SYS_ioctl, 0, TCFLSH, failedWith(EPERM), TCIOFLUSH},
        CallRow{"IoctlTcflshOutput", kX86_64, SYS_ioctl, 0, TCFLSH, kAllowed, TCOFLUSH},
        CallRow{"IoctlTcflshOutputWithHighBits", kX86_64, SYS_ioctl, 0, kHighBits | TCFLSH, kAllowed,
                kHighBits | TCOFLUSH},
        // The ends of the ranges of terminal commands.
        CallRow{"IoctlTcsetaf", kX86_64, SYS_ioctl, 0, TCSETAF, failedWith(EPERM)},
        CallRow{"IoctlKdFirst", kX86_64, SYS_ioctl, 0, 0x4B00, failedWith(EPERM)},
        CallRow{"IoctlKdkbdrep", kX86_64, SYS_ioctl, 0, 0x4B52, failedWith(EPERM)},
        CallRow{"IoctlPioFont", kX86_64, SYS_ioctl, 0, 0x4B61, failedWith(EPERM)},
        CallRow{"IoctlKdLast", kX86_64, SYS_ioctl, 0, 0x4BFF, failedWith(EPERM)},
        CallRow{"IoctlPastKd", kX86_64, SYS_ioctl, 0, 0x4C00, kAllowed},
        CallRow{"IoctlVtLast", kX86_64, SYS_ioctl, 0, 0x56FF, failedWith(EPERM)},
        // Signals sent through a terminal's master or by a socket's owner.
        CallRow{"IoctlTiocsig", kX86_64, SYS_ioctl, 0, 0x40045436, failedWith(EPERM)},
        CallRow{"IoctlFiosetown", kX86_64, SYS_ioctl, 0, 0x8901, failedWith(EPERM)},
        CallRow{"IoctlSiocspgrp", kX86_64, SYS_ioctl, 0, 0x8902, failedWith(EPERM)},
        CallRow{"IoctlFiogetown", kX86_64, SYS_ioctl, 0, 0x8903, kAllowed},
        // A file's flags and a file system's state, whatever the file was opened for; their reads stay.
        CallRow{"IoctlFsIocSetflags", kX86_64, SYS_ioctl, 3, 0x40086602, failedWith(EPERM)},
        CallRow{"IoctlFsIocSetflagsWithHighBits", kX86_64, SYS_ioctl, 3, kHighBits | 0x40086602,
                failedWith(EPERM)},
        CallRow{"IoctlFsIocGetflags", kX86_64, SYS_ioctl, 3, 0x80086601, kAllowed},
        CallRow{"IoctlFsIocFssetxattr", kX86_64, SYS_ioctl, 3, 0x401C5820, failedWith(EPERM)},
        CallRow{"IoctlFsIocFsgetxattr", kX86_64, SYS_ioctl, 3, 0x801C581F, kAllowed},
        CallRow{"IoctlFifreeze", kX86_64, SYS_ioctl, 3, 0xC0045877, failedWith(EPERM)},
        CallRow{"IoctlFithaw", kX86_64, SYS_ioctl, 3, 0xC0045878, failedWith(EPERM)},
        CallRow{"IoctlFitrim", kX86_64, SYS_ioctl, 3, 0xC0185879, failedWith(EPERM)},
        CallRow{"IoctlExt4Shutdown", kX86_64, SYS_ioctl, 3, 0x8004587D, failedWith(EPERM)},
        CallRow{"IoctlFsIocSetfslabel", kX86_64, SYS_ioctl, 3, 0x41009432, failedWith(EPERM)},
        CallRow{"IoctlFsIocGetfslabel", kX86_64, SYS_ioctl, 3, 0x81009431, kAllowed},
        CallRow{"IoctlFsIocEnableVerity", kX86_64, SYS_ioctl, 3, 0x40806685, failedWith(EPERM)},
        CallRow{"IoctlFsIocSetEncryptionPolicy", kX86_64, SYS_ioctl, 3, 0x800C6613, failedWith(EPERM)},
        CallRow{"IoctlFsIocAddEncryptionKey", kX86_64, SYS_ioctl, 3, 0xC0506617, failedWith(EPERM)},
        CallRow{"IoctlFsIocSetversion", kX86_64, SYS_ioctl, 3, 0x40087602, failedWith(EPERM)},
        CallRow{"IoctlFsIocGetversion", kX86_64, SYS_ioctl, 3, 0x80087601, kAllowed},
        CallRow{"IoctlFsIocFiemap", kX86_64, SYS_ioctl, 3, 0xC020660B, kAllowed},
        CallRow{"IoctlBtrfsSnapDestroy", kX86_64, SYS_ioctl, 3, 0x5000940F, failedWith(EPERM)},
        CallRow{"IoctlF2fsGarbageCollect", kX86_64, SYS_ioctl, 3, 0x4004F506, failedWith(EPERM)},
        CallRow{"IoctlFigetbsz", kX86_64, SYS_ioctl, 3, 2, kAllowed},
        CallRow{"IoctlFioclex", kX86_64, SYS_ioctl, 3, FIOCLEX, kAllowed},
        CallRow{"IoctlFioasync", kX86_64, SYS_ioctl, 3, FIOASYNC, kAllowed},
        CallRow{"IoctlTiocgetd", kX86_64, SYS_ioctl, 0, TIOCGETD, kAllowed},
        CallRow{"IoctlFionread", kX86_64, SYS_ioctl, 0, FIONREAD, kAllowed},
        CallRow{"IoctlFionbio", kX86_64, SYS_ioctl, 0, FIONBIO, kAllowed},
        CallRow{"IoctlTiocgptn", kX86_64, SYS_ioctl, 0, TIOCGPTN, kAllowed},
        CallRow{"IoctlTcgetsWithHighBits", kX86_64, SYS_ioctl, 0, kHighBits | TCGETS, kAllowed},
        CallRow{"CloneAThread", kX86_64, SYS_clone, kThreadFlags, 0, kAllowed},
        CallRow{"CloneAProcess", kX86_64, SYS_clone, SIGCHLD, 0, failedWith(EPERM)},
        CallRow{"CloneAVforkedProcess", kX86_64, SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0,
                failedWith(EPERM)},
        CallRow{"CloneASibling", kX86_64, SYS_clone, CLONE_PARENT | SIGCHLD, 0, failedWith(EPERM)},
        CallRow{"CloneAThreadWithHighBitsOnly", kX86_64, SYS_clone, kHighBits | CLONE_VM, 0,
                failedWith(EPERM)},
        CallRow{"CloneAThreadInANewCgroupNamespace", kX86_64, SYS_clone, kThreadFlags | CLONE_NEWCGROUP, 0,
                failedWith(EPERM)},
        CallRow{"CloneTheLeakCheckTracer", kX86_64, SYS_clone, kLeakCheckTracer, 0, kLeakCheckTracerAction},
        CallRow{"Fork", kX86_64, SYS_fork, 0, 0, failedWith(EPERM)},
        CallRow{"Vfork", kX86_64, SYS_vfork, 0, 0, failedWith(EPERM)},
        CallRow{"Execve", kX86_64, SYS_execve, 0, 0, failedWith(EACCES)},
        CallRow{"Execveat", kX86_64, SYS_execveat, 3, 0, failedWith(EACCES)},
        // What names a process: the caller (0) only.
        CallRow{"PrlimitOfItself", kX86_64, SYS_prlimit64, 0, RLIMIT_NOFILE, kAllowed},
        CallRow{"PrlimitOfAnother", kX86_64, SYS_prlimit64, kOtherProcess, RLIMIT_NOFILE, failedWith(EPERM)},
        CallRow{"PrlimitOfAnotherWithHighBits", kX86_64, SYS_prlimit64, kHighBits | kOtherProcess, 0,
                failedWith(EPERM)},
        CallRow{"SetpriorityOfItself", kX86_64, SYS_setpriority, PRIO_PROCESS, 0, kAllowed},
        CallRow{"SetpriorityOfAnother", kX86_64, SYS_setpriority, PRIO_PROCESS, kOtherProcess,
                failedWith(EPERM)},
        CallRow{"SetpriorityOfItsGroup", kX86_64, SYS_setpriority, PRIO_PGRP, 0, failedWith(EPERM)},
        CallRow{"SetpriorityOfItsUser", kX86_64, SYS_setpriority, PRIO_USER, 0, failedWith(EPERM)},
        CallRow{"GetpriorityOfAnother", kX86_64, SYS_getpriority, PRIO_PROCESS, kOtherProcess, kAllowed},
        CallRow{"IoprioSetOfItself", kX86_64, SYS_ioprio_set, kIoprioProcess, 0, kAllowed},
        CallRow{"IoprioSetOfAnother", kX86_64, SYS_ioprio_set, kIoprioProcess, kOtherProcess,
                failedWith(EPERM)},
        CallRow{"IoprioSetOfItsGroup", kX86_64, SYS_ioprio_set, kIoprioGroup, 0, failedWith(EPERM)},
        CallRow{"IoprioSetOfItsUser", kX86_64, SYS_ioprio_set, kIoprioUser, 0, failedWith(EPERM)},
        CallRow{"SchedSetaffinityOfItself", kX86_64, SYS_sched_setaffinity, 0, 8, kAllowed},
        CallRow{"SchedSetaffinityOfAnother", kX86_64, SYS_sched_setaffinity, kOtherProcess, 8,
                failedWith(EPERM)},
        CallRow{"SchedSetschedulerOfAnother", kX86_64, SYS_sched_setscheduler, kOtherProcess, 5,
                failedWith(EPERM)},
        CallRow{"SchedSetparamOfAnother", kX86_64, SYS_sched_setparam, kOtherProcess, 0, failedWith(EPERM)},
        CallRow{"SchedSetattrOfItself", kX86_64, SYS_sched_setattr, 0, 0, kAllowed},
        CallRow{"SchedSetattrOfAnother", kX86_64, SYS_sched_setattr, kOtherProcess, 0, failedWith(EPERM)},
        // Signals: to the process itself only, whatever a thread of it sends them.
        CallRow{"KillItself", kX86_64, SYS_kill, kSelf, SIGTERM, kAllowed},
        CallRow{"KillItselfWithHighBits", kX86_64, SYS_kill, kHighBits | kSelf, SIGTERM, kAllowed},
        CallRow{"KillAnother", kX86_64, SYS_kill, kOtherProcess, SIGKILL, failedWith(EPERM)},
        CallRow{"KillItsGroup", kX86_64, SYS_kill, 0, SIGKILL, failedWith(EPERM)},
        CallRow{"KillEveryProcess", kX86_64, SYS_kill, groupOf(1), SIGKILL, failedWith(EPERM)},
        CallRow{"KillTheGroupOfItsId", kX86_64, SYS_kill, groupOf(kSelf), SIGKILL, failedWith(EPERM)},
        CallRow{"TgkillItsThread", kX86_64, SYS_tgkill, kSelf, kSelf + 1, kAllowed, SIGABRT},
        CallRow{"TgkillAnother", kX86_64, SYS_tgkill, kOtherProcess, kOtherProcess, failedWith(EPERM),
                SIGKILL},
        CallRow{"Tkill", kX86_64, SYS_tkill, kSelf, SIGKILL, failedWith(EPERM)},
        CallRow{"SigqueueItself", kX86_64, SYS_rt_sigqueueinfo, kSelf, SIGUSR1, kAllowed},
        CallRow{"SigqueueAnother", kX86_64, SYS_rt_sigqueueinfo, kOtherProcess, SIGUSR1, failedWith(EPERM)},
        CallRow{"TgsigqueueItsThread", kX86_64, SYS_rt_tgsigqueueinfo, kSelf, kSelf, kAllowed, SIGUSR1},
        CallRow{"TgsigqueueAnother", kX86_64, SYS_rt_tgsigqueueinfo, kOtherProcess, kOtherProcess,
                failedWith(EPERM), SIGUSR1},
        CallRow{"PidfdSendSignal", kX86_64, SYS_pidfd_send_signal, 3, SIGKILL, failedWith(EPERM)},
        CallRow{"FcntlSetOwnerItself", kX86_64, SYS_fcntl, 3, F_SETOWN, kAllowed, kSelf},
        CallRow{"FcntlSetOwnerNone", kX86_64, SYS_fcntl, 3, F_SETOWN, kAllowed, 0},
        CallRow{"FcntlSetOwnerAnother", kX86_64, SYS_fcntl, 3, F_SETOWN, failedWith(EPERM), kOtherProcess},
        CallRow{"FcntlSetOwnerItsGroup", kX86_64, SYS_fcntl, 3, F_SETOWN, failedWith(EPERM), groupOf(kSelf)},
        CallRow{"FcntlSetOwnerEx", kX86_64, SYS_fcntl, 3, F_SETOWN_EX, failedWith(EPERM)},
        CallRow{"FcntlGetOwner", kX86_64, SYS_fcntl, 3, F_GETOWN, kAllowed},
        CallRow{"FcntlSetSignal", kX86_64, SYS_fcntl, 3, F_SETSIG, kAllowed, SIGKILL},
        // Tracing and reaching into other processes (LeakSanitizer's tracer attaches in its build).
        CallRow{"PtraceAttach", kX86_64, SYS_ptrace, PTRACE_ATTACH, kOtherProcess, kTracerAction},
        CallRow{"PtracePokeData", kX86_64, SYS_ptrace, PTRACE_POKEDATA, kOtherProcess, failedWith(EPERM)},
        CallRow{"PtraceSeize", kX86_64, SYS_ptrace, PTRACE_SEIZE, kOtherProcess, failedWith(EPERM)},
        CallRow{"ProcessVmReadv", kX86_64, SYS_process_vm_readv, kOtherProcess, 0, failedWith(EPERM)},
        CallRow{"ProcessVmWritev", kX86_64, SYS_process_vm_writev, kOtherProcess, 0, failedWith(EPERM)},
        CallRow{"ProcessMadvise", kX86_64, SYS_process_madvise, 3, 0, failedWith(EPERM)},
        CallRow{"Kcmp", kX86_64, SYS_kcmp, kSelf, kOtherProcess, failedWith(EPERM)},
        CallRow{"PidfdGetfd", kX86_64, SYS_pidfd_getfd, 3, 4, failedWith(EPERM)},
        CallRow{"PidfdOpen", kX86_64, SYS_pidfd_open, kOtherProcess, 0, kAllowed},
        // Truncating by a path on every kernel; where Landlock is not in force, every open that
        // could change a file, and every call that makes, removes or renames a name.
        CallRow{"Truncate", kX86_64, SYS_truncate, 0, 0, failedWith(EACCES)},
        CallRow{"Ftruncate", kX86_64, SYS_ftruncate, 3, 0, kAllowed},
        CallRow{"OpenToRead", kX86_64, SYS_open, 0, O_RDONLY | O_CLOEXEC, kAllowed},
        CallRow{"OpenToReadAFolder", kX86_64, SYS_open, 0, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kAllowed},
        CallRow{"OpenAPath", kX86_64, SYS_open, 0, O_PATH | O_CLOEXEC, kAllowed},
        CallRow{"OpenToReadTruncating", kX86_64, SYS_open, 0, O_RDONLY | O_TRUNC, failedWith(EACCES)},
        CallRow{"OpenToWrite", kX86_64, SYS_open, 0, O_WRONLY, kAllowed, 0, failedWith(EACCES)},
        CallRow{"OpenToReadAndWrite", kX86_64, SYS_open, 0, O_RDWR, kAllowed, 0, failedWith(EACCES)},
        CallRow{"OpenWithBothModeBits", kX86_64, SYS_open, 0, O_ACCMODE, kAllowed, 0, failedWith(EACCES)},
        CallRow{"OpenToWriteTruncating", kX86_64, SYS_open, 0, O_WRONLY | O_TRUNC, kAllowed, 0,
                failedWith(EACCES)},
        CallRow{"OpenToCreate", kX86_64, SYS_open, 0, O_RDONLY | O_CREAT, kAllowed, 0, failedWith(EACCES)},
        CallRow{"OpenATemporaryFile", kX86_64, SYS_open, 0, kTmpFile, kAllowed, 0, failedWith(EACCES)},
        CallRow{"OpenToReadWithHighBits", kX86_64, SYS_open, 0, kHighBits | O_RDONLY, kAllowed},
        CallRow{"OpenatToRead", kX86_64, SYS_openat, kHere, 0, kAllowed, O_RDONLY | O_CLOEXEC},
        CallRow{"OpenatToReadTruncating", kX86_64, SYS_openat, kHere, 0, failedWith(EACCES),
                O_RDONLY | O_TRUNC},
        CallRow{"OpenatToWrite", kX86_64, SYS_openat, kHere, 0, kAllowed, O_WRONLY | O_APPEND,
                failedWith(EACCES)},
        CallRow{"OpenatToCreate", kX86_64, SYS_openat, kHere, 0, kAllowed, O_RDONLY | O_CREAT | O_EXCL,
                failedWith(EACCES)},
        // openat's flags are its third argument: its second, a path's address, does not count.
        CallRow{"OpenatToReadAtAnAddressThatLooksLikeFlags", kX86_64, SYS_openat, kHere, O_WRONLY | O_TRUNC,
                kAllowed, O_RDONLY},
        CallRow{"Openat2", kX86_64, SYS_openat2, kHere, 0, failedWith(ENOSYS)},
        CallRow{"Creat", kX86_64, SYS_creat, 0, 0600, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Mkdir", kX86_64, SYS_mkdir, 0, 0700, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Mkdirat", kX86_64, SYS_mkdirat, kHere, 0, kAllowed, 0700, failedWith(EACCES)},
        CallRow{"Mknod", kX86_64, SYS_mknod, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Mknodat", kX86_64, SYS_mknodat, kHere, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Unlink", kX86_64, SYS_unlink, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Unlinkat", kX86_64, SYS_unlinkat, kHere, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Rmdir", kX86_64, SYS_rmdir, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Rename", kX86_64, SYS_rename, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Renameat", kX86_64, SYS_renameat, kHere, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Renameat2", kX86_64, SYS_renameat2, kHere, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Link", kX86_64, SYS_link, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Linkat", kX86_64, SYS_linkat, kHere, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Symlink", kX86_64, SYS_symlink, 0, 0, kAllowed, 0, failedWith(EACCES)},
        CallRow{"Symlinkat", kX86_64, SYS_symlinkat, 0, kHere, kAllowed, 0, failedWith(EACCES)},
        CallRow{"MemfdCreate", kX86_64, SYS_memfd_create, 0, 0, kAllowed},
        CallRow{"Write", kX86_64, SYS_write, 1, 0, kAllowed},
        // What outlives the run or holds up others.
        CallRow{"Shmget", kX86_64, SYS_shmget, 0, 4096, failedWith(ENOSYS)},
        CallRow{"Shmat", kX86_64, SYS_shmat, 0, 0, failedWith(ENOSYS)},
        CallRow{"Semop", kX86_64, SYS_semop, 0, 0, failedWith(ENOSYS)},
        CallRow{"Msgctl", kX86_64, SYS_msgctl, 0, 0, failedWith(ENOSYS)},
        CallRow{"Semtimedop", kX86_64, SYS_semtimedop, 0, 0, failedWith(ENOSYS)},
        CallRow{"MqOpen", kX86_64, SYS_mq_open, 0, 0, failedWith(ENOSYS)},
        CallRow{"MqUnlink", kX86_64, SYS_mq_unlink, 0, 0, failedWith(ENOSYS)},
        CallRow{"FcntlSetLease", kX86_64, SYS_fcntl, 3, F_SETLEASE, failedWith(EPERM)},
        CallRow{"FcntlGetLease", kX86_64, SYS_fcntl, 3, F_GETLEASE, kAllowed},
        CallRow{"FcntlSetFlags", kX86_64, SYS_fcntl, 0, F_SETFL, kAllowed},
        CallRow{"FanotifyInit", kX86_64, SYS_fanotify_init, 0, 0, failedWith(EPERM)},
        CallRow{"Vhangup", kX86_64, SYS_vhangup, 0, 0, failedWith(EPERM)},
        CallRow{"CloneAUserNamespace", kX86_64, SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, failedWith(EPERM)},
        CallRow{"CloneANetworkNamespace", kX86_64, SYS_clone, CLONE_NEWNET | SIGCHLD, 0, failedWith(EPERM)},
        CallRow{"CloneAMountNamespaceWithHighBits", kX86_64, SYS_clone, kHighBits | CLONE_NEWNS, 0,
                failedWith(EPERM)},
        CallRow{"Clone3", kX86_64, SYS_clone3, 0, 0, failedWith(ENOSYS)},
        CallRow{"Unshare", kX86_64, SYS_unshare, CLONE_FILES, 0, failedWith(EPERM)},
        CallRow{"PersonalityOfLinux", kX86_64, SYS_personality, PER_LINUX, 0, kAllowed},
        CallRow{"PersonalityAsked", kX86_64, SYS_personality, 0xFFFFFFFF, 0, kAllowed},
        CallRow{"PersonalityReadImpliesExec", kX86_64, SYS_personality, READ_IMPLIES_EXEC, 0,
                failedWith(EPERM)},
        CallRow{"IoUringSetup", kX86_64, SYS_io_uring_setup, 1, 0, failedWith(ENOSYS)},
        CallRow{"IoUringEnter", kX86_64, SYS_io_uring_enter, 3, 1, failedWith(ENOSYS)},
        CallRow{"IoUringRegister", kX86_64, SYS_io_uring_register, 3, 0, failedWith(ENOSYS)},
        CallRow{"Fchmodat2", kX86_64, 452, 0, 0, failedWith(EPERM)},
        CallRow{"Setxattrat", kX86_64, 463, 0, 0, failedWith(EPERM)},
        CallRow{"Removexattrat", kX86_64, 466, 0, 0, failedWith(EPERM)},
        CallRow{"Bpf", kX86_64, SYS_bpf, 5, 0, failedWith(EPERM)},
        CallRow{"InitModule", kX86_64, SYS_finit_module, 3, 0, failedWith(EPERM)},
        // One call of each group of the table in docs/confinement.md that the live tests do not try.
        CallRow{"Fchmod", kX86_64, SYS_fchmod, 3, 0777, failedWith(EPERM)},
        CallRow{"Lchown", kX86_64, SYS_lchown, 0, 0, failedWith(EPERM)},
        CallRow{"Futimesat", kX86_64, SYS_futimesat, 0, 0, failedWith(EPERM)},
        CallRow{"Fremovexattr", kX86_64, SYS_fremovexattr, 3, 0, failedWith(EPERM)},
        CallRow{"DeleteModule", kX86_64, SYS_delete_module, 0, 0, failedWith(EPERM)},
        CallRow{"KexecFileLoad", kX86_64, SYS_kexec_file_load, 0, 0, failedWith(EPERM)},
        CallRow{"PerfEventOpen", kX86_64, SYS_perf_event_open, 0, 0, failedWith(EPERM)},
        CallRow{"Userfaultfd", kX86_64, SYS_userfaultfd, 0, 0, failedWith(EPERM)},
        CallRow{"Keyctl", kX86_64, SYS_keyctl, 0, 0, failedWith(EPERM)},
        CallRow{"RequestKey", kX86_64, SYS_request_key, 0, 0, failedWith(EPERM)},
        CallRow{"Setns", kX86_64, SYS_setns, 3, 0, failedWith(EPERM)},
        CallRow{"OpenByHandleAt", kX86_64, SYS_open_by_handle_at, 3, 0, failedWith(EPERM)},
        CallRow{"Mount", kX86_64, SYS_mount, 0, 0, failedWith(EPERM)},
        CallRow{"Fsopen", kX86_64, SYS_fsopen, 0, 0, failedWith(EPERM)},
        CallRow{"MountSetattr", kX86_64, SYS_mount_setattr, 0, 0, failedWith(EPERM)},
        CallRow{"Swapoff", kX86_64, SYS_swapoff, 0, 0, failedWith(EPERM)},
        CallRow{"Reboot", kX86_64, SYS_reboot, 0, 0, failedWith(EPERM)},
        CallRow{"ClockSettime", kX86_64, SYS_clock_settime, 0, 0, failedWith(EPERM)},
        CallRow{"Adjtimex", kX86_64, SYS_adjtimex, 0, 0, failedWith(EPERM)},
        CallRow{"Sethostname", kX86_64, SYS_sethostname, 0, 0, failedWith(EPERM)},
        CallRow{"Acct", kX86_64, SYS_acct, 0, 0, failedWith(EPERM)},
        CallRow{"QuotactlFd", kX86_64, SYS_quotactl_fd, 0, 0, failedWith(EPERM)},
        CallRow{"Syslog", kX86_64, SYS_syslog, 0, 0, failedWith(EPERM)},
        CallRow{"ModifyLdt", kX86_64, SYS_modify_ldt, 0, 0, failedWith(EPERM)},
        CallRow{"Iopl", kX86_64, SYS_iopl, 3, 0, failedWith(EPERM)},
        CallRow{"Uselib", kX86_64, SYS_uselib, 0, 0, failedWith(EPERM)},
        // Those between the refused ones stay.
        CallRow{"Getxattr", kX86_64, SYS_getxattr, 0, 0, kAllowed},
        CallRow{"Umask", kX86_64, SYS_umask, 0, 0, kAllowed},
        CallRow{"Landlock", kX86_64, SYS_landlock_create_ruleset, 0, 0, kAllowed},
        CallRow{"ACallNewerThanTheFilter", kX86_64, 600, 0, 0, kAllowed}),
    [](const auto& row) { return std::string(row.param.name); });

// For each of the two programs, checks what the kernel requires before it installs a classic
// program.
TEST(SystemCallFilter, FitsWhatTheKernelTakes) {
  for (const host::FileSystemGuard guard :
       {host::FileSystemGuard::kLandlock, host::FileSystemGuard::kFilter}) {
    host::FilterBuffer buffer{};
    const std::span<const sock_filter> filter = filterOf(guard, buffer);
    // BPF_MAXINSNS, 4096, is the kernel's limit on a classic program's length. A filter grown past
    // it would be refused at install time and not while these rows are run.
    EXPECT_LE(filter.size(), static_cast<std::size_t>(BPF_MAXINSNS));
    // The last instruction must be a return, or the kernel refuses the program; runFilter only
    // finds such a case on a path that reaches the end.
    EXPECT_EQ(filter.back().code, BPF_RET | BPF_K);
  }
}

// The process's id is written into the program for the process it is installed in: another
// process's program lets through its own signals and refuses those of the first.
TEST(SystemCallFilter, LetsThroughTheSignalsOfTheProcessItIsWrittenFor) {
  // Both programs write the process's id into their signal checks, so both are tried.
  for (const host::FileSystemGuard guard :
       {host::FileSystemGuard::kLandlock, host::FileSystemGuard::kFilter}) {
    // Ids 1, 2^22 and kOtherProcess. None equals kSelf, so the refusal expected below shows the
    // program lets through only the id it was written for, not a fixed one.
    for (const std::uint64_t self : {std::uint64_t{1}, std::uint64_t{4'194'304}, kOtherProcess}) {
      // A fresh buffer for each program, so nothing of the last one written is left to be run.
      host::FilterBuffer buffer{};
      // Written for `self` directly rather than through filterOf, which always writes kSelf.
      const auto filter = host::systemCallFilter(static_cast<pid_t>(self), guard, buffer);
      seccomp_data record{};
      record.arch = kX86_64;
      record.nr = SYS_kill;
      // kill of its own id with signal 0, args[1] being left at 0: the call that must get through.
      record.args[0] = self;
      EXPECT_EQ(runFilter(filter, record), kAllowed) << self;
      // kSelf names another process for these programs, so its kill must be refused with EPERM.
      record.args[0] = kSelf;
      EXPECT_EQ(runFilter(filter, record), failedWith(EPERM)) << self;
    }
  }
}

}  // namespace
}  // namespace corvalen::testing
