/*
 * Words each refusal line the host prints before exiting, and each is built as a single line.
 * Paths and arguments enter only through quoted(), which wraps them in single quotes and escapes
 * them, so outside text cannot break the line or its quoting. loadRefusal picks the wording from
 * the LoadFailureKind. Failures before or during loading begin with kCannotLoadModule and the
 * quoted path, while complaints about a loaded module begin with the quoted path itself. The crash
 * words are fixed string_views that a signal handler can print.
 */
#include "host/texts/refusals.hpp"

#include <elf.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform/abi/module_abi.hpp"
#include "platform/errors/one_line.hpp"

namespace corvalen::host::refusals {
namespace {

using integrity::LayoutDefect;
using integrity::LayoutProblem;

// Appended only for Origin::kBundled, by withAdvice, noChecksum and unstamped; its leading "; "
// makes it a second clause after the reason.
constexpr std::string_view kReinstall = "; reinstall corvalen or rebuild it";

// Only the program's own module gets the advice; a named module's reason comes back unchanged.
std::string withAdvice(std::string why, Origin origin) {
  if (origin == Origin::kBundled) {
    why += kReinstall;
  }
  return why;
}

// E.g. path /tmp/a b.so and why "it is a directory" give: cannot load module '/tmp/a b.so': it is
// a directory.
Refusal cannotLoad(std::string_view path, std::string_view why) {
  std::string line(kCannotLoadModule);
  line.append(quoted(path)).append(": ").append(why);
  return {std::move(line)};
}

// A line about the module at `path` once it is loaded: 'PATH' and what it did.
Refusal aboutModule(std::string_view path, std::string_view what) {
  // `what` brings its own separator (every caller's text starts with a blank), so the result reads
  // 'PATH' is not a corvalen module: ...
  return {quoted(path).append(what)};
}

// E.g. unknownOption("--frob") gives: unknown option '--frob'; try 'corvalen --help'.
Refusal aboutArgument(std::string_view what, std::string_view argument) {
  std::string line(what);
  line.append(" ").append(quoted(argument)).append("; try 'corvalen --help'");
  return {std::move(line)};
}

std::string_view machineName(std::uint64_t machine) {
  switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC 64";
    case EM_S390: return "IBM S/390";
    case EM_MIPS: return "MIPS";
    case EM_SPARCV9: return "SPARC V9";
    case EM_IA_64: return "IA-64";
    case 258: return "LoongArch";  // EM_LOONGARCH, newer than this system's <elf.h>
    default: return {};
  }
}

// A machine the table does not name is given by number, e.g. 9999 gives "ELF machine 9999", so the
// architecture is never left blank.
std::string machineOf(std::uint64_t machine) {
  const std::string_view name = machineName(machine);
  return name.empty() ? "ELF machine " + std::to_string(machine) : std::string(name);
}

std::string_view typeName(std::uint64_t type) {
  switch (type) {
    case ET_NONE: return "an ELF file of no type";
    case ET_REL: return "a relocatable object (.o)";
    case ET_EXEC: return "an executable";
    case ET_CORE: return "a core dump";
    default: return "an ELF file of an unknown type";
  }
}

// Where `length` bytes from `offset` end, said without wrapping round.
std::string endOf(std::uint64_t offset, std::uint64_t length) {
  // Offset 100 and length 20 give "120"; offset UINT64_MAX - 15 and length 32 fail the test
  // against UINT64_MAX - 32 and give "past 2^64" instead of a wrapped sum.
  return offset > UINT64_MAX - length ? std::string("past 2^64") : std::to_string(offset + length);
}

// An error of 0 is worded as the file changing while it was read; any other value is worded by
// strerror.
std::string readFailure(int error) {
  return error == 0 ? std::string("the file changed while it was read")
                    : "cannot read the file: " + std::string(std::strerror(error));
}

// problem.value means something different per defect: the raw header field for class, encoding and
// version, the ELF machine for kForeignMachine, the ELF type for kNotSharedObject, the entry size
// for kProgramHeaderSize and the segment's number for kSegmentOutside.
std::string layoutText(const LayoutProblem& problem) {
  const std::string value = std::to_string(problem.value);
  switch (problem.defect) {
    case LayoutDefect::kUnreadable: return readFailure(problem.error);
    case LayoutDefect::kEmpty: return "the file is empty";
    case LayoutDefect::kNotElf: return "it is not an ELF file";
    case LayoutDefect::kCutInHeader: return "it is cut short inside its ELF header";
    case LayoutDefect::kDamagedClass: return "its ELF header is damaged (class " + value + ")";
    case LayoutDefect::kDamagedEncoding: return "its ELF header is damaged (data encoding " + value + ")";
    case LayoutDefect::kDamagedVersion: return "its ELF header is damaged (version " + value + ")";
    case LayoutDefect::kForeignMachine:
      // E.g. EM_AARCH64, 64-bit, little-endian gives: it is built for AArch64 (64-bit); this host
      // runs x86-64 (64-bit).
      return "it is built for " + machineOf(problem.value) + " (" + (problem.is64Bit ? "64-bit" : "32-bit") +
             (problem.bigEndian ? ", big-endian" : "") + "); this host runs x86-64 (64-bit)";
    case LayoutDefect::kNotSharedObject:
      return "it is " + std::string(typeName(problem.value)) + ", not a shared object";
    case LayoutDefect::kNoProgramHeaders: return "it has no program headers";
    case LayoutDefect::kProgramHeaderSize:
      // sizeof(Elf64_Phdr) is 56, so a value of 32 gives "its program headers are 32 bytes each,
      // not 56".
      return "its program headers are " + value + " bytes each, not " + std::to_string(sizeof(Elf64_Phdr));
    case LayoutDefect::kTableOutside:
      // The end goes through endOf, so a table whose end would pass 2^64 is still worded without
      // wrapping.
      return "its program header table lies outside the file (bytes " + std::to_string(problem.start) +
             " to " + endOf(problem.start, problem.length) + " of " + std::to_string(problem.fileSize) + ")";
    case LayoutDefect::kSegmentOutside:
      return "it is cut short or damaged: its loadable segment " + value + " ends at byte " +
             endOf(problem.start, problem.length) + ", past the end of the file (" +
             std::to_string(problem.fileSize) + " bytes)";
  }
  // Reached only when defect holds a value outside the listed enumerators, since every case
  // returns.
  return "it is damaged";
}

// For a named module this names both possible causes and how to declare and stamp a module; for a
// bundled one it gives only the reinstall advice.
std::string noChecksum(Origin origin) {
  return origin == Origin::kBundled
             ? "it carries no corvalen checksum" + std::string(kReinstall)
             : "it carries no corvalen checksum: either it was not built as a corvalen module (declare it "
               "with CORVALEN_MODULE and stamp it with corvalen-module-stamp after linking), or it is "
               "damaged";
}

// Unlike noChecksum, the named case points only at the stamping step; the bundled text is the same
// as noChecksum's.
std::string unstamped(Origin origin) {
  return origin == Origin::kBundled
             ? "it carries no corvalen checksum" + std::string(kReinstall)
             : "it carries no corvalen checksum; stamp it with corvalen-module-stamp after linking";
}

// The default branch serves kProcNotOurs, the only other kind loadRefusal sends here; it leaves
// out strerror's text and names failure.detail as what is not the checked copy.
std::string procText(const LoadFailure& failure) {
  const std::string why = std::strerror(failure.error);
  switch (failure.kind) {
    case LoadFailureKind::kProcNotMounted:
      return "the loader reaches the checked copy as " + failure.detail + ", and /proc is not mounted (" +
             why + ")";
    case LoadFailureKind::kProcUnreachable:
      return "the loader reaches the checked copy as " + failure.detail + ", which cannot be reached (" +
             why + ")";
    default:
      return failure.detail +
             " is not the checked copy, so what is mounted on /proc is not this system's own";
  }
}

// Both forms of quoted() are this one routine.
template <class Out>
void appendQuoted(Out& out, std::string_view text) {
  // E.g. it's becomes 'it\'s': the loop finds the quote at index 2, writes "it", then a backslash
  // and the quote, and keeps "s" for the final append.
  out += '\'';
  // `\` and `'` are ASCII, so cutting the text at them never splits a UTF-8 sequence.
  for (std::size_t at = text.find_first_of("\\'"); at != std::string_view::npos;
       at = text.find_first_of("\\'")) {
    // Only the stretches between the escaped characters go through appendOneLine; the backslash
    // and the character after it are written directly.
    errors::appendOneLine(out, text.substr(0, at));
    out += '\\';
    out += text[at];
    text.remove_prefix(at + 1);
  }
  errors::appendOneLine(out, text);
  out += '\'';
}

}  // namespace

// Both overloads share appendQuoted, so the crash line quotes a path exactly as every other line
// does.
std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// Writes into the caller's BoundedText, so the crash path allocates nothing.
void quoted(errors::BoundedText& out, std::string_view text) noexcept {
  appendQuoted(out, text);
}

Refusal unknownOption(std::string_view argument) {
  return aboutArgument("unknown option", argument);
}

Refusal unexpectedArgument(std::string_view argument) {
  return aboutArgument("unexpected argument", argument);
}

Refusal missingPathAfter(std::string_view option) {
  return aboutArgument("missing path after", option);
}

Refusal emptyPathGivenTo(std::string_view option) {
  return aboutArgument("empty path given to", option);
}

Refusal moreThanOne(std::string_view option) {
  return aboutArgument("more than one", option);
}

Refusal writeError(int error) {
  return {"write error: " + std::string(std::strerror(error))};
}

Refusal runningProgramUnknown(int error) {
  return {"cannot find the running program: /proc/self/exe: " + std::string(std::strerror(error)) +
          " (is /proc mounted?)"};
}

Refusal bundledModuleMissing(std::string_view module, std::string_view program) {
  return {"cannot find the application module " + quoted(module) + " of the program " + quoted(program)};
}

// Failures before or during loading go through cannotLoad, and complaints about a module that
// loaded go through aboutModule. withAdvice is added only to refusals of the file's contents, not
// to opening, file-type, mount or /proc failures.
Refusal loadRefusal(const LoadFailure& failure, std::string_view path, Origin origin) {
  switch (failure.kind) {
    case LoadFailureKind::kCannotOpen: return cannotLoad(path, std::strerror(failure.error));
    case LoadFailureKind::kIsADirectory: return cannotLoad(path, "it is a directory");
    case LoadFailureKind::kNotARegularFile: return cannotLoad(path, "it is not a regular file");
    case LoadFailureKind::kOnNoExecMount:
      return cannotLoad(path, "its file system is mounted noexec, where no code may be run from");
    case LoadFailureKind::kMountUnknown:
      return cannotLoad(path, "cannot ask its file system whether code may be run from it: " +
                                  std::string(std::strerror(failure.error)));
    case LoadFailureKind::kReadError: return cannotLoad(path, withAdvice(readFailure(failure.error), origin));
    case LoadFailureKind::kBadLayout: return cannotLoad(path, withAdvice(layoutText(failure.layout), origin));
    case LoadFailureKind::kIsAProgram:
      return cannotLoad(path, withAdvice("it is a program, not a module", origin));
    case LoadFailureKind::kNoChecksum: return cannotLoad(path, noChecksum(origin));
    case LoadFailureKind::kUnstamped: return cannotLoad(path, unstamped(origin));
    case LoadFailureKind::kDamaged:
      return cannotLoad(
          path, withAdvice("it is damaged: its bytes do not match the checksum it was built with", origin));
    case LoadFailureKind::kProcUnreachable:
    case LoadFailureKind::kProcNotMounted:
    case LoadFailureKind::kProcNotOurs: return cannotLoad(path, procText(failure));
    // The loader's own text follows the quoted path as given.
    case LoadFailureKind::kLoaderRefused: return cannotLoad(path, failure.detail);
    case LoadFailureKind::kNotAModule:
      return aboutModule(path, " is not a corvalen module: " + failure.detail);
    case LoadFailureKind::kEntryNotAFunction:
      return aboutModule(path, " is not a corvalen module: its corvalen_module is not a function");
    case LoadFailureKind::kEntryRaised:
      return aboutModule(path, " raised an error from its module entry: " + failure.detail);
    case LoadFailureKind::kNoDescriptor: return aboutModule(path, " returned no module descriptor");
    case LoadFailureKind::kWrongAbiVersion:
      // E.g. a module reporting version 2 gives: 'PATH' has module ABI version 2; this host needs
      // version 1.
      return aboutModule(path, " has module ABI version " + std::to_string(failure.version) +
                                   "; this host needs version " + std::to_string(abi::kModuleAbiVersion));
    case LoadFailureKind::kNoMainRoutine: return aboutModule(path, " has no main routine");
  }
  // Reached only for a kind outside the listed enumerators.
  return cannotLoad(path, "it cannot be loaded");
}

std::string_view crashStepWords(RunStep step) noexcept {
  switch (step) {
    case RunStep::kStarting: return "while starting";
    case RunStep::kLoading: return "while loading the module";
    case RunStep::kRegistering: return "while registering the plug-ins";
    case RunStep::kMain: return "in main";
    case RunStep::kEventLoop: return "in the event loop";
    case RunStep::kEnding: return "while ending the run";
  }
  // Reached only for a step outside the listed enumerators.
  return "while running";
}

// Each signal's usual words, as shells print them, and its name.
std::string_view crashSignalWords(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault (SIGSEGV)";
    case SIGBUS: return "Bus error (SIGBUS)";
    case SIGILL: return "Illegal instruction (SIGILL)";
    case SIGFPE: return "Floating point exception (SIGFPE)";
    case SIGABRT: return "Aborted (SIGABRT)";
    // Signals other than these five get generic words, so the line never lacks them.
    default: return "a fatal signal";
  }
}

}  // namespace corvalen::host::refusals
