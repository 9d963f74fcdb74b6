#pragma once

#include <string>
#include <vector>

namespace corvalen::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class Stdout {
  kCaptured,             // collected into ProcessResult::out
  kClosed,               // no file descriptor 1 at all
  kFull,                 // /dev/full: every write fails with ENOSPC
  kBrokenPipe,           // a pipe whose reader is gone: every write fails with EPIPE (and raises SIGPIPE)
  kSlowNonBlockingPipe,  // a non-blocking pipe, read only after a pause: writes meet EAGAIN
};

struct ProcessOptions {
  std::string workingDirectory;          // empty: the test's own
  std::vector<std::string> environment;  // NAME=VALUE, added to the test's own or replacing it
  Stdout out = Stdout::kCaptured;
  std::string input{};       // what standard input opens (a terminal, say); empty: /dev/null
  int inputDescriptor = -1;  // or a descriptor of the test's, whose open description it shares
  int inherited = -1;        // a descriptor of the test's the program gets as its fd 3
};

// The descriptor that ProcessOptions::inherited becomes in the program.
inline constexpr int kInheritedDescriptor = 3;

// Runs `program` (found on PATH when it names no directory) with `arguments`, its standard input
// empty unless the options name one, and collects what it printed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// A program started in the background, its output sent to /dev/null, stopped (SIGTERM and
// SIGCONT, then waited for) when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {});
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  BackgroundProcess(BackgroundProcess&&) = delete;
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  ~BackgroundProcess();

  // Sends it `signal` (SIGSTOP, to see what a stopped peer costs).
  void signal(int signal) const;

 private:
  int pid_ = -1;
};

// Waits until `path` exists, at most `seconds`; whether it does.
bool waitForFile(const std::string& path, int seconds);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // Writes `contents` to `name` inside the directory and returns the file's path.
  [[nodiscard]] std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace corvalen::testing
