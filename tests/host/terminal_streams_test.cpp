// The standard streams a confined run is given: those that are a terminal are reopened as
// descriptions of the module's own, with the access and flags they had, and every other stream (a
// file, a pseudo-terminal's master) is left as it was given, seen from outside the host: on the
// terminal, in the files, and in what the stream_modes fixture says of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/host/module_files.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

// What is ready on `fd` until it holds `lines` lines, or nothing more comes for a long while (which
// only a run that sent its lines elsewhere waits out).
std::string readLines(int fd, std::size_t lines) {
  constexpr int kQuietMilliseconds = 30'000;
  std::string got;
  std::array<char, 256> buffer{};
  while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kQuietMilliseconds);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0 || (ready.revents & POLLIN) == 0) {
      break;
    }
    const ssize_t read = ::read(fd, buffer.data(), buffer.size());
    if (read <= 0) {
      break;
    }
    got.append(buffer.data(), static_cast<std::size_t>(read));
  }
  return got;
}

// A pseudo-terminal of the test's, raw, so that what goes through it arrives as it was written.
class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    path_ = ::ptsname(master_);
    terminal_ = open(O_RDWR);
    termios raw{};
    if (::tcgetattr(terminal_, &raw) != 0) {
      throw std::runtime_error("cannot read the pseudo-terminal's modes");
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal_, TCSANOW, &raw);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  PseudoTerminal(PseudoTerminal&&) = delete;
  PseudoTerminal& operator=(PseudoTerminal&&) = delete;
  ~PseudoTerminal() {
    for (const int fd : opened_) {
      ::close(fd);
    }
    ::close(master_);
  }

  // A description of the terminal of its own, opened with `flags` (access and status flags).
  int open(int flags) {
    const int fd = ::open(path_.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("cannot open the pseudo-terminal");
    }
    opened_.push_back(fd);
    return fd;
  }

  [[nodiscard]] int master() const { return master_; }

  // What was written on the terminal, as its master reads it.
  [[nodiscard]] std::string shown(std::size_t lines) const { return readLines(master_, lines); }
  // What was written to the master, as the terminal reads it.
  [[nodiscard]] std::string typed(std::size_t lines) const { return readLines(terminal_, lines); }

 private:
  int master_;
  int terminal_ = -1;
  std::string path_;
  std::vector<int> opened_;
};

// What a standard stream of the host is.
enum class Stream {
  kNull,                          // /dev/null, read-only
  kTerminalReadOnlyNonBlocking,   // the test's terminal
  kTerminalWriteOnly,             //
  kTerminalReadWrite,             //
  kTerminalReadWriteNonBlocking,  //
  kOutputFile,                    // a file of the test's, write-only, after what it held
  kInputFile,                     // a file of the test's, read-only, as `corvalen < file` gives it
  kMaster,                        // the master of the test's terminal
};

constexpr std::string_view kHeld = "held before the run\n";

// The line stream_modes prints for a stream `fd` opened with `flags`.
std::string modeLine(int fd, int flags) {
  const int access = flags & O_ACCMODE;
  const std::string_view name = access == O_RDONLY   ? "read-only"
                                : access == O_WRONLY ? "write-only"
                                                     : "read-write";
  return std::to_string(fd) + ": " + std::string(name) + ((flags & O_NONBLOCK) != 0 ? " nonblocking" : "") +
         "\n";
}

// The streams of one run, and what each is open as.
class Streams {
 public:
  explicit Streams(const std::array<Stream, 3>& kinds) : kinds_(kinds) {
    for (std::size_t fd = 0; fd < kinds.size(); ++fd) {
      fds_.at(fd) = make(kinds.at(fd));
    }
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  Streams(Streams&&) = delete;
  Streams& operator=(Streams&&) = delete;
  ~Streams() {
    for (const int fd : files_) {
      ::close(fd);
    }
  }

  // Runs the host with the stream_modes fixture on these streams; its exit status.
  [[nodiscard]] int run() const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (std::size_t fd = 0; fd < fds_.size(); ++fd) {
      posix_spawn_file_actions_adddup2(&actions, fds_.at(fd), static_cast<int>(fd));
    }
    const std::string host = CORVALEN_HOST;
    const std::string module = fixture("stream_modes");
    std::array<const char*, 5> argv = {host.c_str(), "--module", module.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, host.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      throw std::runtime_error("cannot start the host");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What the module should say of its streams: how the test opened each.
  [[nodiscard]] std::string modes() const {
    std::string lines;
    for (std::size_t fd = 0; fd < fds_.size(); ++fd) {
      lines += modeLine(static_cast<int>(fd), ::fcntl(fds_.at(fd), F_GETFL));
    }
    return lines;
  }

  // What reached standard output, `lines` lines of it, read where it went.
  [[nodiscard]] std::string output(std::size_t lines) const {
    switch (kinds_.at(1)) {
      case Stream::kOutputFile: {
        const std::string contents = contentsOf(outputFile_);
        return contents.substr(std::min(contents.size(), kHeld.size()));
      }
      case Stream::kMaster: return terminal_.typed(lines);
      default: return terminal_.shown(lines);
    }
  }

  // What the files of the test's hold after the run.
  [[nodiscard]] std::string outputFile() const { return contentsOf(outputFile_); }
  [[nodiscard]] std::string inputFile() const { return contentsOf(inputFile_); }

 private:
  int make(Stream kind) {
    switch (kind) {
      case Stream::kNull: return file("/dev/null", O_RDONLY);
      case Stream::kTerminalReadOnlyNonBlocking: return terminal_.open(O_RDONLY | O_NONBLOCK);
      case Stream::kTerminalWriteOnly: return terminal_.open(O_WRONLY);
      case Stream::kTerminalReadWrite: return terminal_.open(O_RDWR);
      case Stream::kTerminalReadWriteNonBlocking: return terminal_.open(O_RDWR | O_NONBLOCK);
      case Stream::kOutputFile: {
        const int fd = file(outputFile_, O_WRONLY);
        if (::lseek(fd, 0, SEEK_END) != static_cast<off_t>(kHeld.size())) {
          throw std::runtime_error("cannot go to the end of the output file");
        }
        return fd;
      }
      case Stream::kInputFile: return file(inputFile_, O_RDONLY);
      case Stream::kMaster: return terminal_.master();
    }
    return -1;
  }

  int file(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("cannot open " + path);
    }
    files_.push_back(fd);
    return fd;
  }

  std::array<Stream, 3> kinds_;
  TempDir dir_;
  std::string outputFile_ = dir_.write("output", std::string(kHeld));
  std::string inputFile_ = dir_.write("input", std::string(kHeld));
  PseudoTerminal terminal_;
  std::vector<int> files_;
  std::array<int, 3> fds_{-1, -1, -1};
};

struct StreamsRow {
  const char* name;
  std::array<Stream, 3> streams;
};

void PrintTo(const StreamsRow& row, std::ostream* out) {
  *out << row.name;
}

class ConfinementTerminalStreams : public ::testing::TestWithParam<StreamsRow> {};

// Each stream is open as it was given, its output goes where it went, and the files hold what they
// held, with the output after it where standard output is one.
TEST_P(ConfinementTerminalStreams, KeepWhatEachStreamWasGivenAs) {
  const Streams streams(GetParam().streams);
  const std::string modes = streams.modes();
  EXPECT_EQ(streams.run(), 0);
  EXPECT_EQ(streams.output(3), modes);
  const bool outputToFile = GetParam().streams[1] == Stream::kOutputFile;
  EXPECT_EQ(streams.outputFile(), std::string(kHeld) + (outputToFile ? modes : ""));
  EXPECT_EQ(streams.inputFile(), kHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, ConfinementTerminalStreams,
    ::testing::Values(
        StreamsRow{"TerminalsOfEveryAccessAndFlags",
                   {Stream::kTerminalReadOnlyNonBlocking, Stream::kTerminalWriteOnly,
                    Stream::kTerminalReadWriteNonBlocking}},
        StreamsRow{"OutputToAFileThatHeldSomething",
                   {Stream::kTerminalReadWrite, Stream::kOutputFile, Stream::kTerminalWriteOnly}},
        StreamsRow{"OutputToAPseudoTerminalsMaster",
                   {Stream::kNull, Stream::kMaster, Stream::kTerminalWriteOnly}},
        StreamsRow{"InputFromAFile",
                   {Stream::kInputFile, Stream::kTerminalWriteOnly, Stream::kTerminalWriteOnly}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvalen::testing
