#include "module_loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "elf_check.hpp"
#include "errors/current_error.hpp"
#include "errors/one_line.hpp"
#include "errors/text_form.hpp"
#include "termination.hpp"

namespace corvalen::host {
namespace {

// Where the module sits relative to the host's own directory, in the bundle and installed alike.
constexpr std::string_view kModuleDirectory = CORVALEN_MODULE_DIR;
constexpr std::string_view kModuleFile = CORVALEN_MODULE_FILE;

std::string quoted(std::string_view text) {
  std::string out = "'";
  errors::appendOneLine(out, text);
  out += "'";
  return out;
}

// The loader's message, which names the file by the descriptor it was given, with the user's path
// in that name's place.
std::string loaderText(const char* message, std::string_view byDescriptor, std::string_view path) {
  std::string text = message != nullptr ? message : "unknown loader error";
  for (std::size_t at = text.find(byDescriptor); at != std::string::npos;
       at = text.find(byDescriptor, at + path.size())) {
    text.replace(at, byDescriptor.size(), path);
  }
  std::string out;
  errors::appendOneLine(out, text);
  return out;
}

// An open file, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

Refusal cannotLoad(const std::string& path, std::string_view why) {
  return {"cannot load module " + quoted(path) + ": " + std::string(why)};
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

Outcome<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      return Refusal{"cannot find the running program: /proc/self/exe: " + std::string(std::strerror(errno))};
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

Outcome<std::string> bundledModulePath() {
  auto executable = executablePath();
  if (const Refusal* refusal = refusalOf(executable)) {
    return *refusal;
  }
  const std::string& self = std::get<std::string>(executable);
  const std::string directory = self.substr(0, self.rfind('/') + 1);
  std::string module = directory;
  module.append(kModuleDirectory).append("/").append(kModuleFile);
  if (!isRegularFile(module)) {
    return Refusal{"cannot find the application module " + quoted(module) + " of the program " +
                   quoted(self)};
  }
  return module;
}

Outcome<const abi::ModuleDescriptor*> loadModule(const std::string& path) {
  // A look first, so that a directory, a pipe or a device is refused without being opened.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return cannotLoad(path, std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    return cannotLoad(path, "it is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    return cannotLoad(path, "it is not a regular file");
  }
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) {
    return cannotLoad(path, std::strerror(errno));
  }
  if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return cannotLoad(path, "it is not a regular file");
  }
  if (const std::optional<std::string> problem = elfProblem(file.fd(), status.st_size)) {
    return cannotLoad(path, *problem);
  }

  // The loader is given the file just checked, through its descriptor, never the path again: a
  // file put in its place since cannot slip in, and the loader expands no $ORIGIN, $LIB or
  // $PLATFORM in a name of ours.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.fd());
  terminationMeansLoadFailure(quoted(path));
  void* library = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return cannotLoad(path, loaderText(::dlerror(), byDescriptor, path));
  }

  void* symbol = ::dlsym(library, abi::kModuleEntryName);
  if (symbol == nullptr) {
    return Refusal{quoted(path) +
                   " is not a corvalen module: " + loaderText(::dlerror(), byDescriptor, path)};
  }
  // Calling anything but a function (the descriptor exported as data, a thread-local) would crash.
  Dl_info where{};
  void* found = nullptr;
  const int known = ::dladdr1(symbol, &where, &found, RTLD_DL_SYMENT);
  const auto* entrySymbol = static_cast<const ElfW(Sym)*>(found);
  if (known == 0 || entrySymbol == nullptr || where.dli_saddr != symbol ||
      ELF64_ST_TYPE(entrySymbol->st_info) != STT_FUNC) {
    return Refusal{quoted(path) + " is not a corvalen module: its " + abi::kModuleEntryName +
                   " is not a function"};
  }
  // The entry is declared noexcept by the module, but a broken module may still raise: call it
  // through a type that lets the caller catch that.
  using CheckedEntry = const abi::ModuleDescriptor* (*)();
  const auto entry = reinterpret_cast<CheckedEntry>(symbol);
  const abi::ModuleDescriptor* descriptor = nullptr;
  try {
    descriptor = entry();
  } catch (...) {
    return Refusal{quoted(path) +
                   " raised an error from its module entry: " + errors::textForm(errors::currentError())};
  }
  if (descriptor == nullptr) {
    return Refusal{quoted(path) + " returned no module descriptor"};
  }
  if (descriptor->abiVersion != abi::kModuleAbiVersion) {
    return Refusal{quoted(path) + " has module ABI version " + std::to_string(descriptor->abiVersion) +
                   "; this host needs version " + std::to_string(abi::kModuleAbiVersion)};
  }
  if (descriptor->main == nullptr) {
    return Refusal{quoted(path) + " has no main routine"};
  }
  return descriptor;
}

}  // namespace corvalen::host
