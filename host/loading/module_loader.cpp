#include "host/loading/module_loader.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "host/ending/code_location.hpp"
#include "host/ending/termination.hpp"
#include "platform/errors/current_error.hpp"
#include "platform/errors/one_line.hpp"
#include "platform/errors/text_form.hpp"
#include "platform/integrity/module_checksum.hpp"

namespace corvalen::host {
namespace {

// Where the module sits below the prefix that holds the host's bin/, in the bundle and installed
// alike.
constexpr std::string_view kModuleDirectory = CORVALEN_MODULE_DIR;
constexpr std::string_view kModuleFile = CORVALEN_MODULE_FILE;

using Failed = std::optional<LoadFailure>;

// Runs `steps` in order on `state` until one fails; what failed, if one did.
template <class State, std::size_t kCount>
Failed firstFailure(const std::array<Failed (*)(State&), kCount>& steps, State& state) {
  for (const auto step : steps) {
    if (Failed failure = step(state)) {
      return failure;
    }
  }
  return std::nullopt;
}

// The loader's message, which names the file by the name it was given, with the user's path in
// that name's place.
std::string loaderText(const char* message, std::string_view loaderName, std::string_view path) {
  std::string text = message != nullptr ? message : "unknown loader error";
  for (std::size_t at = text.find(loaderName); at != std::string::npos;
       at = text.find(loaderName, at + path.size())) {
    text.replace(at, loaderName.size(), path);
  }
  std::string out;
  errors::appendOneLine(out, text);
  return out;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view fileNameOf(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// What the symbolic link `link` holds; nothing, with errno set, where it cannot be read.
std::optional<std::string> readLink(const char* link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link, target.data(), target.size());
    if (length < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The steps of checking the module's file.

// Keeps the file that a step gives as the module's, or gives what kept the step from it.
Failed keep(std::variant<OpenFile, LoadFailure> given, OpenFile& into) {
  if (auto* failure = std::get_if<LoadFailure>(&given)) {
    return std::move(*failure);
  }
  into = std::get<OpenFile>(std::move(given));
  return std::nullopt;
}

Failed openFile(ModuleFile& module) {
  return keep(openModule(module.path.c_str()), module.file);
}

// What the system says of the file: its size, which the headers are checked against, and its
// device and inode, which the loader's name for it must lead to.
Failed askStatus(ModuleFile& module) {
  if (::fstat(module.file.fd(), &module.status) != 0) {
    return LoadFailure{LoadFailureKind::kReadError, errno};
  }
  return std::nullopt;
}

bool hasInterpreter(const integrity::ModuleLayout& layout) {
  return std::any_of(layout.segments.begin(), layout.segments.end(),
                     [](const Elf64_Phdr& segment) { return segment.p_type == PT_INTERP; });
}

Failed checkHeaders(ModuleFile& module) {
  auto layout =
      integrity::readModuleLayout(module.file.fd(), static_cast<std::uint64_t>(module.status.st_size));
  if (const auto* problem = std::get_if<integrity::LayoutProblem>(&layout)) {
    return LoadFailure(*problem);
  }
  module.layout = std::get<integrity::ModuleLayout>(std::move(layout));
  if (hasInterpreter(module.layout)) {
    return LoadFailure{LoadFailureKind::kIsAProgram};
  }
  if (!module.layout.stamp) {
    return LoadFailure{LoadFailureKind::kNoChecksum};
  }
  if (module.layout.stamp->algorithm == abi::StampAlgorithm::kUnstamped) {
    return LoadFailure{LoadFailureKind::kUnstamped};
  }
  return std::nullopt;
}

// Copies the file, checksumming it on the way as the layout read from it says; the layout that the
// checksum followed is kept, for the headers are read again from the copy.
Failed copyPrivately(ModuleFile& module) {
  const auto size = static_cast<std::uint64_t>(module.status.st_size);
  auto copy = privateCopy(std::move(module.file), fileNameOf(module.path), size, module.layout);
  if (auto* failure = std::get_if<LoadFailure>(&copy)) {
    return std::move(*failure);
  }
  auto& copied = std::get<PrivateCopy>(copy);
  module.file = std::move(copied.file);
  module.copyChecksum = copied.checksum;
  module.copiedLayout = std::move(module.layout);
  return std::nullopt;
}

// The module checksum of the copy: the one taken as it was copied, where the copy's own headers
// lay it out as the original's did, so that the checksum covered the copy's ranges; or else, and
// where the opened file itself serves, one read from the file now.
std::variant<std::uint32_t, int> checksumOfCopy(const ModuleFile& module) {
  if (module.copyChecksum && integrity::sameLayout(module.copiedLayout, module.layout)) {
    return *module.copyChecksum;
  }
  return integrity::moduleChecksum(module.file.fd(), module.layout);
}

Failed checkChecksum(ModuleFile& module) {
  if (module.layout.stamp->algorithm != abi::StampAlgorithm::kCrc32c) {
    return LoadFailure{LoadFailureKind::kDamaged};
  }
  const auto checksum = checksumOfCopy(module);
  if (const int* error = std::get_if<int>(&checksum)) {
    return LoadFailure{LoadFailureKind::kReadError, *error};
  }
  if (std::get<std::uint32_t>(checksum) != module.layout.stamp->checksum) {
    return LoadFailure{LoadFailureKind::kDamaged};
  }
  return std::nullopt;
}

// This process's id as the /proc that the loader reads knows it: in a process namespace that sees
// another namespace's /proc, getpid() names some other process there, or none. Nothing where
// /proc/self cannot be read, which is where /proc is not mounted.
std::optional<std::string> processInProc() {
  return readLink("/proc/self");
}

// The name under which the loader opens the checked file: its descriptor under this process's
// id, which names the same file in a debugger's process too. It must lead to that very file.
Failed nameForLoader(ModuleFile& module) {
  const std::optional<std::string> process = processInProc();
  module.loaderName =
      "/proc/" + process.value_or(std::to_string(::getpid())) + "/fd/" + std::to_string(module.file.fd());
  struct stat named {};
  if (::stat(module.loaderName.c_str(), &named) != 0) {
    return LoadFailure{process ? LoadFailureKind::kProcUnreachable : LoadFailureKind::kProcNotMounted,
                       module.loaderName, errno};
  }
  if (named.st_dev != module.status.st_dev || named.st_ino != module.status.st_ino) {
    return LoadFailure{LoadFailureKind::kProcNotOurs, module.loaderName};
  }
  return std::nullopt;
}

constexpr std::array kCheckSteps = {&openFile,  &askStatus,    &checkHeaders,  &copyPrivately,
                                    &askStatus, &checkHeaders, &checkChecksum, &nameForLoader};

// The entry is declared noexcept by the module, but a broken module may still raise: it is called
// through a type that lets the caller catch that.
using CheckedEntry = const abi::ModuleDescriptor* (*)();

// The checked module as the loader maps it.
struct Mapping {
  ModuleFile& module;
  void* library = nullptr;
  CheckedEntry entry = nullptr;
  const abi::ModuleDescriptor* descriptor = nullptr;
};

Failed mapCopy(Mapping& mapping) {
  // From its constructors on, a crash line names the module by its own file name.
  nameModuleForCrashes(mapping.module.loaderName, fileNameOf(mapping.module.path));
  mapping.library = ::dlopen(mapping.module.loaderName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (mapping.library == nullptr) {
    return LoadFailure{LoadFailureKind::kLoaderRefused,
                       loaderText(::dlerror(), mapping.module.loaderName, mapping.module.path)};
  }
  noteObjectsForCrashes();
  return std::nullopt;
}

Failed findEntry(Mapping& mapping) {
  void* symbol = ::dlsym(mapping.library, abi::kModuleEntryName);
  if (symbol == nullptr) {
    return LoadFailure{LoadFailureKind::kNotAModule,
                       loaderText(::dlerror(), mapping.module.loaderName, mapping.module.path)};
  }
  // Calling anything but a function (the descriptor exported as data, a thread-local) would crash.
  Dl_info where{};
  void* found = nullptr;
  const int known = ::dladdr1(symbol, &where, &found, RTLD_DL_SYMENT);
  const auto* entrySymbol = static_cast<const ElfW(Sym)*>(found);
  if (known == 0 || entrySymbol == nullptr || where.dli_saddr != symbol ||
      ELF64_ST_TYPE(entrySymbol->st_info) != STT_FUNC) {
    return LoadFailure{LoadFailureKind::kEntryNotAFunction};
  }
  mapping.entry = reinterpret_cast<CheckedEntry>(symbol);
  return std::nullopt;
}

Failed checkDescriptor(Mapping& mapping) {
  try {
    mapping.descriptor = mapping.entry();
  } catch (...) {
    return LoadFailure{LoadFailureKind::kEntryRaised, errors::textForm(errors::currentError())};
  }
  if (mapping.descriptor == nullptr) {
    return LoadFailure{LoadFailureKind::kNoDescriptor};
  }
  if (mapping.descriptor->abiVersion != abi::kModuleAbiVersion) {
    return LoadFailure::wrongAbiVersion(mapping.descriptor->abiVersion);
  }
  if (mapping.descriptor->main == nullptr) {
    return LoadFailure{LoadFailureKind::kNoMainRoutine};
  }
  return std::nullopt;
}

constexpr std::array kMapSteps = {&mapCopy, &findEntry, &checkDescriptor};

}  // namespace

Outcome<std::string> bundledModulePath() {
  const auto program = readLink("/proc/self/exe");
  if (!program) {
    return refusals::runningProgramUnknown(errno);
  }
  std::string module(parentOf(parentOf(*program)));
  module.append("/").append(kModuleDirectory).append("/").append(kModuleFile);
  if (!isRegularFile(module)) {
    return refusals::bundledModuleMissing(module, *program);
  }
  return module;
}

Outcome<ModuleFile> checkModule(std::string path, refusals::Origin origin) {
  ModuleFile module;
  module.path = std::move(path);
  module.origin = origin;
  if (const Failed failure = firstFailure(kCheckSteps, module)) {
    return refusals::loadRefusal(*failure, module.path, module.origin);
  }
  return module;
}

Outcome<const abi::ModuleDescriptor*> mapModule(ModuleFile& module) {
  const LoadPhase loading(refusals::quoted(module.path));
  Mapping mapping{module};
  if (const Failed failure = firstFailure(kMapSteps, mapping)) {
    return refusals::loadRefusal(*failure, module.path, module.origin);
  }
  module.file.release();
  return mapping.descriptor;
}

}  // namespace corvalen::host
