#include "module_loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "errors/one_line.hpp"
#include "errors/text_form.hpp"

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

std::string loaderText(const char* text) {
  std::string out;
  errors::appendOneLine(out, text != nullptr ? text : "unknown loader error");
  return out;
}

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
  // A check first, so that a directory, a pipe or a device is refused instead of read.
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

  // A name without a slash would send the loader through its search path.
  const std::string loaderPath = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = ::dlopen(loaderPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return cannotLoad(path, loaderText(::dlerror()));
  }

  void* symbol = ::dlsym(library, abi::kModuleEntryName);
  if (symbol == nullptr) {
    return Refusal{quoted(path) + " is not a corvalen module: " + loaderText(::dlerror())};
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
                   " raised an error from its module entry: " + errors::textForm(std::current_exception())};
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
