/*
 * Loads the module after checking it: `bundledModulePath` finds the default module from the
 * running executable's real path, and `loadModule` runs a fixed chain of steps, each giving an
 * `Outcome` whose first refusal is returned unchanged. The chain opens the file, takes the copy
 * from `sealedCopy`, stats it once, reads its ELF layout, verifies the stamped CRC32C checksum,
 * and derives a /proc name for the copy's descriptor. Only then is the code mapped, its entry
 * found and called, and the returned descriptor checked. The one `struct stat` ties the checks
 * together: the header bound and the loader name's identity test both use it.
 */
#include "host/module_loader.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "host/module_file.hpp"
#include "host/termination.hpp"
#include "platform/errors/current_error.hpp"
#include "platform/errors/one_line.hpp"
#include "platform/errors/text_form.hpp"
#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"

namespace corvalen::host {
namespace {

using refusals::Origin;

// Where the module sits below the prefix that holds the host's bin/, in the bundle and installed
// alike.
constexpr std::string_view kModuleDirectory = CORVALEN_MODULE_DIR;
constexpr std::string_view kModuleFile = CORVALEN_MODULE_FILE;

// The loader's message, which names the file by the name it was given, with the user's path in
// that name's place.
std::string loaderText(const char* message, std::string_view loaderName, std::string_view path) {
  // `dlerror` may give null, so a fixed text stands in for it.
  std::string text = message != nullptr ? message : "unknown loader error";
  // The next search starts just past the inserted path, so a path that itself contains the loader
  // name is not replaced again. For example, with a match at 10 and a path of 9 characters,
  // searching resumes at 19.
  for (std::size_t at = text.find(loaderName); at != std::string::npos;
       at = text.find(loaderName, at + path.size())) {
    text.replace(at, loaderName.size(), path);
  }
  std::string out;
  // The loader's message is folded through `appendOneLine` before it becomes part of a refusal.
  errors::appendOneLine(out, text);
  return out;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A path with no slash has no parent and yields an empty view. Applied twice,
  // "/opt/x/bin/corvalen" gives "/opt/x".
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

Outcome<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    // `readlink` neither terminates nor reports truncation, so a result that fills the buffer may
    // be cut short.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      return refusals::runningProgramUnknown(errno);
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    // The buffer doubles (256, 512, ...) until the link fits with room to spare.
    path.resize(path.size() * 2);
  }
}

// What the system says of the copy: its size, which the headers are checked against, and its
// device and inode, which the loader's name for it must lead to.
Outcome<struct stat> statusOf(const OpenFile& file, const std::string& path, Origin origin) {
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) {
    return refusals::unreadable(path, errno, origin);
  }
  return status;
}

Outcome<integrity::ModuleLayout> checkHeaders(const OpenFile& file, const struct stat& status,
                                              const std::string& path, Origin origin) {
  // The size from `fstat` of the copy bounds how far the headers may point.
  auto layout = integrity::readModuleLayout(file.fd(), static_cast<std::uint64_t>(status.st_size));
  if (const auto* problem = std::get_if<integrity::LayoutProblem>(&layout)) {
    return refusals::badLayout(path, *problem, origin);
  }
  return std::get<integrity::ModuleLayout>(std::move(layout));
}

std::optional<Refusal> checksumProblem(const OpenFile& file, const integrity::ModuleLayout& layout,
                                       const std::string& path, Origin origin) {
  // A missing stamp and an explicit unstamped one get the same refusal.
  if (!layout.stamp || layout.stamp->algorithm == abi::StampAlgorithm::kUnstamped) {
    return refusals::unstamped(path, origin);
  }
  // Only CRC32C is computed here, so any other algorithm counts as damage.
  if (layout.stamp->algorithm != abi::StampAlgorithm::kCrc32c) {
    return refusals::damaged(path, origin);
  }
  const auto checksum = integrity::moduleChecksum(file.fd(), layout);
  if (const int* error = std::get_if<int>(&checksum)) {
    return refusals::unreadable(path, *error, origin);
  }
  if (std::get<std::uint32_t>(checksum) != layout.stamp->checksum) {
    return refusals::damaged(path, origin);
  }
  return std::nullopt;
}

// The name under which the loader opens the checked file: its descriptor under this process's
// id, which names the same file in a debugger's process too. It must lead to that very file.
Outcome<std::string> nameForLoader(const OpenFile& file, const struct stat& checked,
                                   const std::string& path) {
  // For pid 1234 and descriptor 5 this gives "/proc/1234/fd/5".
  std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.fd());
  struct stat named {};
  if (::stat(name.c_str(), &named) != 0) {
    return refusals::procMissing(path, name, errno);
  }
  // The name is compared against the status that the checksum was taken under, so the loader opens
  // the very file that was checked.
  if (named.st_dev != checked.st_dev || named.st_ino != checked.st_ino) {
    return refusals::procNotOurs(path, name);
  }
  return name;
}

Outcome<void*> mapModule(const std::string& name, const std::string& path) {
  // RTLD_NOW resolves every symbol at open, so an unresolvable one fails here instead of later.
  // RTLD_LOCAL keeps the module's symbols out of the global scope.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return refusals::loaderRefused(path, loaderText(::dlerror(), name, path));
  }
  return library;
}

// The entry is declared noexcept by the module, but a broken module may still raise: it is called
// through a type that lets the caller catch that.
using CheckedEntry = const abi::ModuleDescriptor* (*)();

Outcome<CheckedEntry> findEntry(void* library, const std::string& name, const std::string& path) {
  void* symbol = ::dlsym(library, abi::kModuleEntryName);
  if (symbol == nullptr) {
    return refusals::notAModule(path, loaderText(::dlerror(), name, path));
  }
  // Calling anything but a function (the descriptor exported as data, a thread-local) would crash.
  Dl_info where{};
  void* found = nullptr;
  // RTLD_DL_SYMENT makes `dladdr1` return the ELF symbol entry. `dli_saddr` must equal the
  // address, so that `symbol` is the start of that entry.
  const int known = ::dladdr1(symbol, &where, &found, RTLD_DL_SYMENT);
  const auto* entrySymbol = static_cast<const ElfW(Sym)*>(found);
  if (known == 0 || entrySymbol == nullptr || where.dli_saddr != symbol ||
      ELF64_ST_TYPE(entrySymbol->st_info) != STT_FUNC) {
    return refusals::entryNotAFunction(path);
  }
  return reinterpret_cast<CheckedEntry>(symbol);
}

Outcome<const abi::ModuleDescriptor*> checkDescriptor(CheckedEntry entry, const std::string& path) {
  const abi::ModuleDescriptor* descriptor = nullptr;
  try {
    // This is the first call into the module's own code after its constructors.
    descriptor = entry();
  } catch (...) {
    return refusals::entryRaised(path, errors::textForm(errors::currentError()));
  }
  if (descriptor == nullptr) {
    return refusals::noDescriptor(path);
  }
  // The version is checked before any other descriptor field is trusted.
  if (descriptor->abiVersion != abi::kModuleAbiVersion) {
    return refusals::wrongAbiVersion(path, descriptor->abiVersion);
  }
  if (descriptor->main == nullptr) {
    return refusals::noMainRoutine(path);
  }
  return descriptor;
}

}  // namespace

Outcome<std::string> bundledModulePath() {
  auto executable = executablePath();
  if (const Refusal* refusal = refusalOf(executable)) {
    return *refusal;
  }
  const std::string& program = std::get<std::string>(executable);
  // The module path hangs off the prefix, two levels above the executable (above bin/).
  std::string module(parentOf(parentOf(program)));
  module.append("/").append(kModuleDirectory).append("/").append(kModuleFile);
  if (!isRegularFile(module)) {
    return refusals::bundledModuleMissing(module, program);
  }
  return module;
}

Outcome<const abi::ModuleDescriptor*> loadModule(const std::string& path, Origin origin) {
  auto opened = openModule(path);
  if (const Refusal* refusal = refusalOf(opened)) {
    return *refusal;
  }
  // `opened` is moved in; whatever `sealedCopy` returns is what every later check reads.
  auto copied = sealedCopy(std::get<OpenFile>(std::move(opened)), path);
  if (const Refusal* refusal = refusalOf(copied)) {
    return *refusal;
  }
  // `module` refers into `copied`, which must outlive every step below.
  const auto& module = std::get<OpenFile>(copied);
  const auto status = statusOf(module, path, origin);
  if (const Refusal* refusal = refusalOf(status)) {
    return *refusal;
  }
  const auto layout = checkHeaders(module, std::get<struct stat>(status), path, origin);
  if (const Refusal* refusal = refusalOf(layout)) {
    return *refusal;
  }
  if (auto refusal = checksumProblem(module, std::get<integrity::ModuleLayout>(layout), path, origin)) {
    return *std::move(refusal);
  }
  const auto name = nameForLoader(module, std::get<struct stat>(status), path);
  if (const Refusal* refusal = refusalOf(name)) {
    return *refusal;
  }

  // From here the module's code runs: its constructors during `dlopen`, then its entry. All of it
  // runs while `loading` lives.
  const LoadPhase loading(refusals::quoted(path));
  const auto library = mapModule(std::get<std::string>(name), path);
  if (const Refusal* refusal = refusalOf(library)) {
    return *refusal;
  }
  const auto entry = findEntry(std::get<void*>(library), std::get<std::string>(name), path);
  if (const Refusal* refusal = refusalOf(entry)) {
    return *refusal;
  }
  auto descriptor = checkDescriptor(std::get<CheckedEntry>(entry), path);
  // The copy stays open only on success, as the loader's name for it must keep naming it; on a
  // refusal it is closed when `copied` goes.
  if (refusalOf(descriptor) == nullptr) {
    std::get<OpenFile>(copied).release();
  }
  return descriptor;
}

}  // namespace corvalen::host
