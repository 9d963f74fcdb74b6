#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "host/texts/load_failure.hpp"
#include "platform/integrity/module_layout.hpp"

// The module file as the host reads it: opened once, then copied into a private file that no one
// else can write.
namespace corvalen::host {

// An open file, closed when it goes unless it was released.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
  // Keeps the file open for the rest of the process.
  void release() noexcept { fd_ = -1; }

 private:
  int fd_;
};

// Opens the file at `path`, after a look that refuses a directory, a pipe or a device without
// opening it.
[[nodiscard]] std::variant<OpenFile, LoadFailure> openModule(const char* path);

// The file the loader is to map, and the module checksum of its bytes where they were checksummed
// as they were copied.
struct PrivateCopy {
  OpenFile file;
  // As `layout` lays the copy out (see privateCopy); nothing where the opened file itself serves.
  std::optional<std::uint32_t> checksum;
};

// Copies the first `size` bytes of `original` into a private file, so that what is checked is what
// the loader maps, whatever happens to the module's file meanwhile. The places, in order: a memory
// file named `name` (as /proc/PID/maps and debuggers show it), sealed against writing, growing and
// shrinking; then an unnamed file (O_TMPFILE, mode 0600) in $XDG_RUNTIME_DIR, then in the temporary
// folder, each on a mount that lets its files be mapped for execution. A place that refuses, or
// runs out of room or of the file-size limit, passes to the next; where every place fails, the
// open file itself serves. Only a read of the original that fails refuses.
// The copy's bytes are checksummed on their way into it, as `layout` (read from the original)
// lays them out: the caller, which reads the layout again from the copy, keeps that checksum only
// where the two layouts are the same.
[[nodiscard]] std::variant<PrivateCopy, LoadFailure> privateCopy(OpenFile original, std::string_view name,
                                                                 std::uint64_t size,
                                                                 const integrity::ModuleLayout& layout);

}  // namespace corvalen::host
