#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "host/outcome.hpp"

// The module file as the host reads it: opened once, then copied into a sealed memory file.
namespace corvalen::host {

// An open file, closed when it goes unless it was released.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Keeps the file open for the rest of the process.
  void release() noexcept { fd_ = -1; }

 private:
  int fd_;
};

// Opens the file at `path`, after a look that refuses a directory, a pipe or a device without
// opening it.
[[nodiscard]] Outcome<OpenFile> openModule(const std::string& path);

// Reads the module once, into a memory file sealed against writing, growing and shrinking, named
// after the module's file: what is checked is then what the loader maps, whatever happens to the
// file meanwhile. Where the system refuses memory files (a sandbox, an old kernel), the open file
// itself serves.
[[nodiscard]] Outcome<OpenFile> sealedCopy(OpenFile original, const std::string& path);

}  // namespace corvalen::host
