#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The texts a run shows, as the tests expect them byte for byte.
namespace corvalen::testing {

// The message of the error every read of the backend options raises on Linux.
inline constexpr std::string_view kMessage =
    "DefaultFirebaseOptions have not been configured for linux - you can reconfigure this by running the "
    "corvalen-options CLI again.";

// The host's report of how main ended on Linux, as standard error shows it.
inline const std::string kReport =
    "Unhandled error in main: UnsupportedOperation: " + std::string(kMessage) + "\n";

// What --version prints after the version's line: what the kernel gives the confinement, the
// Landlock ABI (0: none) and whether it takes a system-call filter.
inline std::string confinementOffered(int landlockAbi, bool systemCallFilter) {
  std::string line = "confinement: ";
  line += landlockAbi > 0 ? "Landlock ABI " + std::to_string(landlockAbi) : std::string("no Landlock");
  line += systemCallFilter ? ", system-call filter\n" : ", no system-call filter\n";
  return line;
}

// The line a plug-in whose registration raised costs, as standard output shows it.
inline std::string failureLine(std::string_view identifier, std::string_view text) {
  std::string line = "`";
  line.append(identifier).append("` threw an error: ").append(text);
  line.append(". The app may not function as expected until you remove this plugin from corvalen.manifest\n");
  return line;
}

// What a desktop notification of the report says besides the report: who sends it, with its icon
// and desktop entry, and its summary.
inline constexpr std::string_view kAppName = "corvalen";
inline constexpr std::string_view kAppId = "org.corvalen.Corvalen";
inline constexpr std::string_view kNotificationSummary = "corvalen could not start";

// The host's refusals, as standard error shows them: the prefix, and the reasons a module file is
// refused for, after "cannot load module 'PATH': ".
inline constexpr std::string_view kRefusalPrefix = "corvalen: ";

inline std::string cannotLoad(std::string_view path, std::string_view why) {
  std::string line(kRefusalPrefix);
  line.append("cannot load module '").append(path).append("': ").append(why).append("\n");
  return line;
}

inline constexpr std::string_view kNotElf = "it is not an ELF file";
inline constexpr std::string_view kChangedWhileRead = "the file changed while it was read";
inline constexpr std::string_view kEmptyFile = "the file is empty";
inline constexpr std::string_view kCutInHeader = "it is cut short inside its ELF header";
inline constexpr std::string_view kUnstamped =
    "it carries no corvalen checksum; stamp it with corvalen-module-stamp after linking";
inline constexpr std::string_view kNoChecksum =
    "it carries no corvalen checksum: either it was not built as a corvalen module (declare it with "
    "CORVALEN_MODULE and stamp it with corvalen-module-stamp after linking), or it is damaged";
inline constexpr std::string_view kIsAProgram = "it is a program, not a module";
inline constexpr std::string_view kOnNoExecMount =
    "its file system is mounted noexec, where no code may be run from";
inline constexpr std::string_view kMountUnknown =
    "cannot ask its file system whether code may be run from it";
inline constexpr std::string_view kUnstampedBundled =
    "it carries no corvalen checksum; reinstall corvalen or rebuild it";
inline constexpr std::string_view kDamaged =
    "it is damaged: its bytes do not match the checksum it was built with";
// An error of the fixtures' whose what() raises, as a line names it.
inline constexpr std::string_view kUnreadableError = "fixture::UnreadableError: its text could not be read";
inline constexpr std::string_view kReinstall = "; reinstall corvalen or rebuild it";
// What the terminate handler names when std::terminate was called with no error raised.
inline constexpr std::string_view kTerminateWithoutError = "std::terminate was called without an error";

inline std::string builtFor(std::string_view machine) {
  return "it is built for " + std::string(machine) + "; this host runs x86-64 (64-bit)";
}

inline std::string programHeaderSize(unsigned size) {
  return "its program headers are " + std::to_string(size) + " bytes each, not 56";
}

// `end` is a byte count, or "past 2^64".
inline std::string tableOutside(std::uint64_t start, std::string_view end, std::uint64_t size) {
  return "its program header table lies outside the file (bytes " + std::to_string(start) + " to " +
         std::string(end) + " of " + std::to_string(size) + ")";
}

inline std::string segmentPastTheEnd(std::size_t index, std::string_view end, std::uint64_t size) {
  return "it is cut short or damaged: its loadable segment " + std::to_string(index) + " ends at byte " +
         std::string(end) + ", past the end of the file (" + std::to_string(size) + " bytes)";
}

// How the line a crash ends the run with starts: the step the host was in ("while loading the
// module", "while registering the plug-ins", "in main", ...) and the signal's words with its name
// ("Segmentation fault (SIGSEGV)").
inline std::string crashLineStart(std::string_view step, std::string_view signal) {
  std::string line(kRefusalPrefix);
  line.append("crashed ").append(step).append(": ").append(signal);
  return line;
}

// What follows that start up to the line's end, as an ECMAScript regular expression: where the
// instruction pointer was, ` at 'OBJECT'+0xOFFSET (build ID HEX)` (the object's file name quoted
// as a refusal quotes a path, where `\` and `'` are escaped; the build ID only where the object
// carries one) or ` at 0xADDRESS` outside every object, then `, accessing 0xADDRESS` for a bad
// access. Its groups: kCrashObject (the name with its quotes), kCrashOffset, kCrashBuildId,
// kCrashBareAddress, kCrashAccess.
inline constexpr const char* kCrashWherePattern =
    R"(^ at (?:('(?:[^'\\\n]|\\.)*')\+0x([0-9a-f]+)(?: \(build ID ([0-9a-f]+)\))?|0x([0-9a-f]+))(?:, accessing 0x([0-9a-f]+))?\n$)";
enum CrashWhereGroup : std::size_t {
  kCrashObject = 1,
  kCrashOffset,
  kCrashBuildId,
  kCrashBareAddress,
  kCrashAccess
};

// The exit statuses, each with the words that every text giving them (the README, docs/run.md,
// the manual page and --help) says it with, after the status.
struct ExitStatusWords {
  std::string_view status;
  std::string_view words;
};
inline constexpr ExitStatusWords kExitStatuses[] = {
    {"0", "main completed normally"},
    {"1", "the run ended with an error, or with main still waiting"},
    {"2", "bad arguments, a module that cannot be loaded, or help or version output that cannot be written"},
    {"128+N", "the module crashed by signal N"},
};

// What the confinement takes from the module, as every text that sums it up (the README, the
// manual page, --help and docs/confinement.md's opening) says it, sentence by sentence.
inline constexpr std::string_view kConfinementSummary[] = {
    "On every kernel with seccomp filters, the module cannot signal, trace or read the memory of another "
    "process, reach the notification helper, change the limits or priority of another process, truncate a "
    "file "
    "by path, change a file's flags or a file system's state, flush the shell's input, run a program, open a "
    "socket, keep a capability as root, or fork, and it leaves nothing behind (no IPC objects).",
    "Without Landlock, files still stay unchanged through the filter alone.",
    "From Landlock ABI 1 (Linux 5.13) it also cannot write, create, remove or rename any file, or read "
    "another "
    "terminal.",
    "The one exception: without Landlock, reading is not confined.",
};

}  // namespace corvalen::testing
