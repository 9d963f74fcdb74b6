// corvalen-module-stamp MODULE: stamps a linked module in place with the checksum of the bytes the
// loader uses, which the host verifies before it loads the module. Run it after every link, and
// after anything that rewrites the module's loadable bytes (stripping does not).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/errors/one_line.hpp"
#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"

namespace {

using corvalen::integrity::LayoutProblem;
using corvalen::integrity::ModuleLayout;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The path as the line shows it, as the host shows paths: quoted, with `\` and `'` escaped, and
// kept to one line (controls and bytes that are not UTF-8 escaped).
std::string quoted(std::string_view path) {
  std::string out = "'";
  for (std::size_t at = path.find_first_of("\\'"); at != std::string_view::npos;
       at = path.find_first_of("\\'")) {
    corvalen::errors::appendOneLine(out, path.substr(0, at));
    out += '\\';
    out += path[at];
    path.remove_prefix(at + 1);
  }
  corvalen::errors::appendOneLine(out, path);
  return out + "'";
}

int fail(std::string_view path, std::string_view why) {
  std::fprintf(stderr, "corvalen-module-stamp: %s: %.*s\n", quoted(path).c_str(),
               static_cast<int>(why.size()), why.data());
  return kFailed;
}

std::string readFailure(int error) {
  return error == 0 ? std::string("the file changed while it was read")
                    : std::string("cannot read it: ") + std::strerror(error);
}

// What is wrong with a path whose status is `status`, for a module, or nothing.
std::optional<std::string_view> notAModuleFile(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) {
    return "it is a directory";
  }
  if (!S_ISREG(status.st_mode)) {
    return "it is not a regular file";
  }
  return std::nullopt;
}

struct OpenModule {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens the module at `path` for stamping. Anything but a regular file is refused before it is
// opened, since opening a FIFO waits for a writer and opening a device may act on it; the open
// does not block all the same, and what it opened is looked at again, for a path swapped between.
std::variant<OpenModule, std::string> openModule(const char* path) {
  if (path[0] == '\0') {
    return std::string("the path is empty");
  }
  struct stat status {};
  if (::stat(path, &status) != 0) {
    return std::string(std::strerror(errno));
  }
  if (const auto why = notAModuleFile(status)) {
    return std::string(*why);
  }
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return std::string(std::strerror(errno));
  }
  if (::fstat(fd, &status) != 0 || notAModuleFile(status)) {
    ::close(fd);
    return std::string("it is not a regular file");
  }
  return OpenModule{fd, static_cast<std::uint64_t>(status.st_size)};
}

bool writeWord(int fd, std::uint32_t value, std::uint64_t offset) {
  return ::pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof value);
}

int stamp(const char* path) {
  auto opened = openModule(path);
  if (const auto* why = std::get_if<std::string>(&opened)) {
    return fail(path, *why);
  }
  const auto [fd, size] = std::get<OpenModule>(opened);
  auto read = corvalen::integrity::readModuleLayout(fd, size);
  if (const auto* problem = std::get_if<LayoutProblem>(&read)) {
    return fail(path, problem->defect == corvalen::integrity::LayoutDefect::kUnreadable
                          ? readFailure(problem->error)
                          : "it is not an x86-64 ELF shared object whose headers and segments lie inside it");
  }
  const auto& layout = std::get<ModuleLayout>(read);
  if (!layout.stamp) {
    return fail(path,
                "it has no corvalen checksum slot; declare the module with CORVALEN_MODULE "
                "(platform/abi/module_abi.hpp)");
  }
  const std::uint64_t algorithmOffset = layout.stamp->checksumOffset - sizeof(std::uint32_t);
  if (!writeWord(fd, static_cast<std::uint32_t>(corvalen::abi::StampAlgorithm::kCrc32c), algorithmOffset)) {
    return fail(path, std::string("cannot write it: ") + std::strerror(errno));
  }
  const auto checksum = corvalen::integrity::moduleChecksum(fd, layout);
  if (const int* error = std::get_if<int>(&checksum)) {
    return fail(path, readFailure(*error));
  }
  if (!writeWord(fd, std::get<std::uint32_t>(checksum), layout.stamp->checksumOffset) || ::close(fd) != 0) {
    return fail(path, std::string("cannot write it: ") + std::strerror(errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: corvalen-module-stamp MODULE\n", stderr);
    return kUsage;
  }
  return stamp(argv[1]);
}
