#pragma once

#include <string>
#include <utility>

#include "platform/integrity/module_layout.hpp"

namespace corvalen::host {

// What kept a step of loading a module from going on, as data: the loader words it once, with the
// module's path and whose module it is (refusals::loadRefusal).
enum class LoadFailureKind {
  kCannotOpen,  // `error`
  kIsADirectory,
  kNotARegularFile,
  kOnNoExecMount,    // its file system is mounted noexec
  kMountUnknown,     // `error` kept its file system from saying whether it is
  kReadError,        // `error`; 0: the file changed while it was read
  kBadLayout,        // `layout`
  kIsAProgram,       // a position-independent executable, which has an interpreter
  kNoChecksum,       // no stamp note: not built as a module, or damaged where the note was
  kUnstamped,        // a stamp slot never stamped
  kDamaged,          // the bytes do not match the stamp
  kProcUnreachable,  // `detail` is the loader's name for the copy, `error` why it cannot be reached
  kProcNotMounted,   // the same, where nothing is mounted on /proc
  kProcNotOurs,      // `detail` is the loader's name for the copy
  kLoaderRefused,    // `detail` is the loader's text
  kNotAModule,       // `detail` is the loader's text
  kEntryNotAFunction,
  kEntryRaised,  // `detail` is the raised value's text form
  kNoDescriptor,
  kWrongAbiVersion,  // `version`
  kNoMainRoutine,
};

struct LoadFailure {
  LoadFailure(LoadFailureKind what, int why = 0) noexcept
      : kind(what), error(why) {}  // NOLINT: a kind is a failure
  LoadFailure(LoadFailureKind what, std::string text, int why = 0) noexcept
      : kind(what), error(why), detail(std::move(text)) {}
  explicit LoadFailure(const integrity::LayoutProblem& problem) noexcept
      : kind(LoadFailureKind::kBadLayout), layout(problem) {}
  static LoadFailure wrongAbiVersion(unsigned found) noexcept {
    LoadFailure failure(LoadFailureKind::kWrongAbiVersion);
    failure.version = found;
    return failure;
  }

  LoadFailureKind kind;
  int error = 0;
  integrity::LayoutProblem layout{};
  std::string detail;
  unsigned version = 0;
};

}  // namespace corvalen::host
