/*
 * Starts programs for tests through posix_spawnp and gathers what they leave behind. runProcess
 * turns ProcessOptions into spawn file actions (standard input, an inherited descriptor at fd 3,
 * one of five kinds of standard output, standard error into a file, a working directory), spawns,
 * drains a slow pipe if one was chosen, waits, then reads the captured files from a TempDir that
 * is removed on return. BackgroundProcess spawns with all three standard streams on /dev/null and
 * reaps its child in its destructor. Both share the argv and environment builders, whose pointers
 * borrow from the caller's strings, so those strings must outlive the spawn.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace corvalen::testing {
namespace {

// A file that cannot be opened reads as an empty string, since the iterators of a failed stream
// are equal from the start.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test's own environment, with `added` (NAME=VALUE) added or in place of what it names.
std::vector<char*> environmentWith(const std::vector<std::string>& added) {
  // The returned pointers borrow from environ and from `added`, so `added` must stay alive until
  // the spawn that uses them is done.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited = *entry;
    // An inherited entry with no '=' is taken whole as its name.
    const std::string_view name = inherited.substr(0, inherited.find('='));
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& replacement) {
      // Matching on NAME= rather than on a bare prefix keeps, for example, an added PATHX=1 from
      // dropping the inherited PATH entry.
      return replacement.starts_with(std::string(name) + "=");
    });
    if (!replaced) {
      envp.push_back(*entry);
    }
  }
  for (const std::string& entry : added) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  // posix_spawnp needs both argv and envp to end with a null pointer.
  envp.push_back(nullptr);
  return envp;
}

std::vector<char*> argumentsFor(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  // Standard output and error are written to files in this directory, which is removed when
  // runProcess returns, after slurp has read them.
  const TempDir capture;
  const std::string outPath = capture.path() + "/out";
  const std::string errPath = capture.path() + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = options.input.empty() ? "/dev/null" : options.input;
  // A descriptor given in inputDescriptor wins over the path in input. O_NOCTTY keeps a terminal
  // named as input from becoming the child's controlling terminal.
  if (options.inputDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.inputDescriptor, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDWR | O_NOCTTY, 0);
  }
  if (options.inherited >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.inherited, kInheritedDescriptor);
  }
  int brokenPipe[2] = {-1, -1};
  int slowPipe[2] = {-1, -1};
  switch (options.out) {
    case Stdout::kCaptured:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      break;
    case Stdout::kClosed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
    case Stdout::kFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::kBrokenPipe:
      // The read end is closed at once, so the pipe has no reader. The child's dup2 copy of the
      // write end loses O_CLOEXEC, and the parent's copy is closed after the spawn.
      if (pipe2(brokenPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
      }
      ::close(brokenPipe[0]);
      posix_spawn_file_actions_adddup2(&actions, brokenPipe[1], STDOUT_FILENO);
      break;
    case Stdout::kSlowNonBlockingPipe:
      // The flag belongs to the open pipe, so the child's end is non-blocking as well.
      if (pipe2(slowPipe, O_CLOEXEC | O_NONBLOCK) != 0 || fcntl(slowPipe[0], F_SETFL, 0) != 0) {
        throw std::runtime_error("cannot make a pipe");
      }
      posix_spawn_file_actions_adddup2(&actions, slowPipe[1], STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  std::vector<char*> argv = argumentsFor(program, arguments);
  std::vector<char*> envp = environmentWith(options.environment);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (brokenPipe[1] >= 0) {
    ::close(brokenPipe[1]);
  }
  // Unless the parent's write end is closed, the read loop below would never see end of file.
  if (slowPipe[1] >= 0) {
    ::close(slowPipe[1]);
  }
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  std::string piped;
  if (slowPipe[0] >= 0) {
    // Let the program fill the pipe and meet a full one before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(slowPipe[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // Zero means every write end, the child's included, is closed. Any other error also ends the
      // loop with what was read so far.
      if (got <= 0) {
        break;
      }
      piped.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(slowPipe[0]);
  }
  int status = 0;
  // Only EINTR is retried. Any other failure throws without reaping the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("cannot wait for " + program);
    }
  }

  ProcessResult result;
  // A child killed by a signal is reported the way shells report it, e.g. SIGSEGV (11) gives 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // With the slow pipe, outPath was never opened, so the text read from the pipe is used instead.
  result.out = slowPipe[0] >= 0 ? piped : slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = argumentsFor(program, arguments);
  std::vector<char*> envp = environmentWith(environment);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  pid_ = pid;
}

// SIGCONT follows SIGTERM so that a child stopped through signal() resumes and acts on the pending
// SIGTERM. The wait then reaps it, retrying only on EINTR, and never throws.
BackgroundProcess::~BackgroundProcess() {
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundProcess::signal(int signal) const {
  ::kill(pid_, signal);
}

bool waitForFile(const std::string& path, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Existence is checked before the deadline, so a file found on the last poll counts even
  // slightly late. A limit of zero seconds allows at most one check.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the pattern is kept in a mutable string and read back
  // afterwards. The directory is created with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvalen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string file = path_ + "/" + name;
  // `name` may contain subdirectories, e.g. "a/b.txt" creates a first. An existing file is
  // overwritten.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

}  // namespace corvalen::testing
