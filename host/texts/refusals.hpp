#pragma once

#include <string>
#include <string_view>

#include "host/texts/load_failure.hpp"
#include "host/texts/outcome.hpp"
#include "host/texts/run_step.hpp"
#include "platform/errors/bounded_text.hpp"

// Every line with which the host refuses to go on, worded here and nowhere else. Each is printed
// after kPrefix, on standard error, and the host then exits with status 2.
namespace corvalen::host::refusals {

inline constexpr std::string_view kPrefix = "corvalen: ";

// `text` in single quotes, kept to one line: controls and bytes that are not UTF-8 escaped as in
// every text form, and `\` and `'` escaped as well, so that the quotes end where the text does.
[[nodiscard]] std::string quoted(std::string_view text);
// The same into `out`, allocating nothing and async-signal-safe, for the crash line.
void quoted(errors::BoundedText& out, std::string_view text) noexcept;

// The command line.
[[nodiscard]] Refusal unknownOption(std::string_view argument);
[[nodiscard]] Refusal unexpectedArgument(std::string_view argument);
[[nodiscard]] Refusal missingPathAfter(std::string_view option);
[[nodiscard]] Refusal emptyPathGivenTo(std::string_view option);
[[nodiscard]] Refusal moreThanOne(std::string_view option);

// Output that --help or --version could not write.
[[nodiscard]] Refusal writeError(int error);

// Finding the module of the program's own bundle.
[[nodiscard]] Refusal runningProgramUnknown(int error);
[[nodiscard]] Refusal bundledModuleMissing(std::string_view module, std::string_view program);

// Whose module a refusal is about: one the user named, or the program's own, which the user can
// only reinstall or rebuild.
enum class Origin { kNamed, kBundled };

// Why the module at `path` could not be loaded, as its one line. For the program's own module
// (kBundled), a refusal of the file's contents ends with the advice to reinstall or rebuild.
[[nodiscard]] Refusal loadRefusal(const LoadFailure& failure, std::string_view path, Origin origin);

// The lines that end a run or a load without a Refusal, printed as they are.
inline constexpr std::string_view kMainStillWaiting =
    "main is still waiting, and nothing is left that could resume it";
inline constexpr std::string_view kCannotLoadModule = "cannot load module ";
inline constexpr std::string_view kRaisedWhileLoaded = ": it raised an error while it was loaded: ";
inline constexpr std::string_view kStoppedByError = "stopped by an error that could not be handled: ";
inline constexpr std::string_view kTextUnreadable = "its text could not be read";
// What std::terminate was called for when no error was being handled.
inline constexpr std::string_view kTerminatedWithoutError = "std::terminate was called without an error";

// The crash line: kPrefix, kCrashed, the step's words, ": ", the signal's words; then where the
// instruction pointer was: kCrashedAt, the object's file name quoted (quoted(), as every line
// quotes a path, so that a name with a blank stays one piece and one with a control cannot break
// the line), kCrashOffset and the offset into it as its debug file counts (hexadecimal), and,
// where the object carries one, kCrashBuildId, its build ID and kCrashBuildIdEnd; or, where it is
// in no object the host knows, kCrashedAt, kCrashAddress and the bare address. For a bad access,
// kCrashAccessing and the address it touched end the line:
//   corvalen: crashed in main: Segmentation fault (SIGSEGV) at 'libcorvalen_app.so'+0x1a2b (build
//   ID 3f09...), accessing 0x0
// (one line). Fixed texts, so that a signal handler can print them.
inline constexpr std::string_view kCrashed = "crashed ";
inline constexpr std::string_view kCrashedAt = " at ";
inline constexpr std::string_view kCrashOffset = "+0x";
inline constexpr std::string_view kCrashAddress = "0x";
inline constexpr std::string_view kCrashBuildId = " (build ID ";
inline constexpr std::string_view kCrashBuildIdEnd = ")";
inline constexpr std::string_view kCrashAccessing = ", accessing 0x";
[[nodiscard]] std::string_view crashStepWords(RunStep step) noexcept;
[[nodiscard]] std::string_view crashSignalWords(int signal) noexcept;

}  // namespace corvalen::host::refusals
