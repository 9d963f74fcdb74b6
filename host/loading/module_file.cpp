#include "host/loading/module_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>  // ST_NOEXEC
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/integrity/module_checksum.hpp"

namespace corvalen::host {
namespace {

// While one lives, a write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG instead of
// killing the process with SIGXFSZ, so that the copy can go elsewhere.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() noexcept : previous_(std::signal(SIGXFSZ, SIG_IGN)) {}
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored(FileSizeSignalIgnored&&) = delete;
  FileSizeSignalIgnored& operator=(FileSizeSignalIgnored&&) = delete;
  ~FileSizeSignalIgnored() { std::signal(SIGXFSZ, previous_); }

 private:
  void (*previous_)(int);
};

// How a copy ended, and the errno that ended it.
struct CopyEnd {
  enum class Side { kNone, kRead, kWrite } failed = Side::kNone;
  int error = 0;
};

// Bytes copied a read and a write at a time: few enough calls for a module of any size (larger
// chunks save no time that counts), a chunk that stays in the processor's cache between being
// checksummed and written, and few fresh pages to map for it.
constexpr std::size_t kChunk = std::size_t{64} << 10U;
// A file no larger goes through the buffer on the stack: mapping a chunk costs more, in fresh
// pages, than the few more reads and writes it saves.
constexpr std::uint64_t kSmallFile = std::uint64_t{256} << 10U;

// Writes all of `bytes` to `to` where it stands; the errno that stopped it, or 0.
int writeAll(int to, const unsigned char* bytes, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t put = ::write(to, bytes + done, length - done);
    if (put < 0 && errno != EINTR) {
      return errno;
    }
    done += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
  return 0;
}

// Memory for the chunks: for a large file, a mapping of a chunk; for a small one, or where memory
// is short (a limit on the address space, say), a smaller buffer of its own. Mapped through
// syscall(), which the host binds at start anyway, so that it binds no call of its own at every
// start.
class ChunkBuffer {
 public:
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): small_ is written only where it serves
  explicit ChunkBuffer(std::uint64_t size) noexcept : length_(std::min<std::uint64_t>(kChunk, size)) {
    const long mapped = size <= kSmallFile ? -1
                                           : ::syscall(SYS_mmap, nullptr, length_, PROT_READ | PROT_WRITE,
                                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == -1) {
      length_ = sizeof small_;
      data_ = small_;
    } else {
      data_ = reinterpret_cast<unsigned char*>(mapped);  // NOLINT(performance-no-int-to-ptr): what mmap gives
    }
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ChunkBuffer(ChunkBuffer&&) = delete;
  ChunkBuffer& operator=(ChunkBuffer&&) = delete;
  ~ChunkBuffer() {
    if (data_ != small_) {
      ::syscall(SYS_munmap, data_, length_);
    }
  }

  [[nodiscard]] unsigned char* data() noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return length_; }

 private:
  std::size_t length_;
  unsigned char* data_ = nullptr;
  unsigned char small_[16384];
};

// Copies the first `size` bytes of `from` into `to`, from its start, a chunk at a time, each
// chunk handed to `checksum` from the very buffer that is then written, while it is still in the
// processor's cache: so the file's bytes are read once, and the bytes checksummed are the bytes
// the copy holds, even where the file changes while it is read. Each failure says which side it
// came from.
CopyEnd copyChecksummed(int from, int to, std::uint64_t size, integrity::ModuleChecksumStream& checksum) {
  ChunkBuffer chunk(size);
  unsigned char* const buffer = chunk.data();
  for (std::uint64_t offset = 0; offset < size;) {
    const ssize_t got = ::pread(from, buffer, std::min<std::uint64_t>(chunk.size(), size - offset),
                                static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return {CopyEnd::Side::kRead, errno};
    }
    if (got == 0) {
      return {CopyEnd::Side::kRead, 0};  // the file is shorter than it was
    }
    checksum.add(offset, buffer, static_cast<std::size_t>(got));
    if (const int error = writeAll(to, buffer, static_cast<std::size_t>(got))) {
      return {CopyEnd::Side::kWrite, error};
    }
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Whether the mount that holds the open file `fd` lets its files be mapped for execution: 0 where
// it does, ENOEXEC where it is mounted noexec, or the errno that kept it from being asked, which
// is no leave either. Asked through syscall(), which the host binds at start anyway, so that this
// binds no call of its own at every start.
int whyNotRunFrom(int fd) {
  struct statfs mount {};
  if (::syscall(SYS_fstatfs, fd, &mount) != 0) {
    return errno;
  }
  return (mount.f_flags & ST_NOEXEC) == 0 ? 0 : ENOEXEC;
}

OpenFile memoryFile(std::string_view name) {
  constexpr std::size_t kLongestName = 249;  // memfd_create's limit
  const std::string shortened(name.substr(0, kLongestName));
  return OpenFile(::memfd_create(shortened.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

bool sealed(const OpenFile& file) {
  return ::fcntl(file.fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
}

// An unnamed file in the folder that the environment variable `variable` names, if it is an
// absolute path on a mount that lets a file be mapped for execution.
OpenFile unnamedFileIn(const char* variable, const char* otherwise) {
  const char* folder = std::getenv(variable);
  if (folder == nullptr || *folder != '/') {
    folder = otherwise;
  }
  if (folder == nullptr) {
    return OpenFile();
  }
  OpenFile file(::open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (file.isOpen() && whyNotRunFrom(file.fd()) != 0) {
    return OpenFile();
  }
  return file;
}

OpenFile fileInRuntimeDirectory(std::string_view /*name*/) {
  return unnamedFileIn("XDG_RUNTIME_DIR", nullptr);
}

OpenFile fileInTemporaryDirectory(std::string_view /*name*/) {
  return unnamedFileIn("TMPDIR", "/tmp");
}

// A place for the copy, and whether its files can be sealed.
struct Place {
  OpenFile (*make)(std::string_view name);
  bool sealable;
};

constexpr std::array<Place, 3> kPlaces = {Place{&memoryFile, true}, Place{&fileInRuntimeDirectory, false},
                                          Place{&fileInTemporaryDirectory, false}};

}  // namespace

std::variant<OpenFile, LoadFailure> openModule(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) {
    return LoadFailure{LoadFailureKind::kCannotOpen, errno};
  }
  if (S_ISDIR(status.st_mode)) {
    return LoadFailure{LoadFailureKind::kIsADirectory};
  }
  if (!S_ISREG(status.st_mode)) {
    return LoadFailure{LoadFailureKind::kNotARegularFile};
  }
  OpenFile file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.isOpen()) {
    return LoadFailure{LoadFailureKind::kCannotOpen, errno};
  }
  if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return LoadFailure{LoadFailureKind::kNotARegularFile};
  }
  // The system loader refuses to map a file of a noexec mount; its copy must not get round that,
  // nor a mount that cannot say. Asked of the opened file itself, so that no other can be put in
  // its path meanwhile.
  const int why = whyNotRunFrom(file.fd());
  if (why == ENOEXEC) {
    return LoadFailure{LoadFailureKind::kOnNoExecMount};
  }
  if (why != 0) {
    return LoadFailure{LoadFailureKind::kMountUnknown, why};
  }
  return file;
}

std::variant<PrivateCopy, LoadFailure> privateCopy(OpenFile original, std::string_view name,
                                                   std::uint64_t size,
                                                   const integrity::ModuleLayout& layout) {
  const FileSizeSignalIgnored fileSizeLimit;
  for (const Place& place : kPlaces) {
    OpenFile copy = place.make(name);
    if (!copy.isOpen()) {
      continue;
    }
    integrity::ModuleChecksumStream checksum(layout);
    const CopyEnd end = copyChecksummed(original.fd(), copy.fd(), size, checksum);
    if (end.failed == CopyEnd::Side::kRead) {
      return LoadFailure{LoadFailureKind::kReadError, end.error};
    }
    if (end.failed == CopyEnd::Side::kNone && (!place.sealable || sealed(copy))) {
      return PrivateCopy{std::move(copy), checksum.checksum()};
    }
  }
  return PrivateCopy{std::move(original), std::nullopt};
}

}  // namespace corvalen::host
