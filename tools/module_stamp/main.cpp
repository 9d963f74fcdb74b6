// corvalen-module-stamp MODULE: stamps a linked module in place with the checksum of the bytes the
// loader uses, which the host verifies before it loads the module. Run it after every link, and
// after anything that rewrites the module's loadable bytes (stripping does not).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"

namespace {

using corvalen::integrity::LayoutProblem;
using corvalen::integrity::ModuleLayout;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The path as the line shows it: quoted, with control bytes, `\` and `'` escaped.
std::string quoted(std::string_view path) {
  std::string out = "'";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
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

bool writeWord(int fd, std::uint32_t value, std::uint64_t offset) {
  return ::pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof value);
}

int stamp(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return fail(path, std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail(path, "it is not a regular file");
  }
  auto read = corvalen::integrity::readModuleLayout(fd, static_cast<std::uint64_t>(status.st_size));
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
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: corvalen-module-stamp MODULE\n", stderr);
    return kUsage;
  }
  return stamp(argv[1]);
}
