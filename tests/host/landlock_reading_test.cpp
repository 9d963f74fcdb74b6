// What a confined module may still read: every entry of the root folder but /dev, what lies beneath
// them, and the common devices, on whatever root folder the system has; and that it may ask no
// device an ioctl on a kernel that can refuse it. The root folders are made by the test in a mount
// namespace of their own, with the host and the reading fixture in them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/confinement/landlock_abi.hpp"
#include "tests/host/fixtures/reading.hpp"
#include "tests/host/module_files.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

using namespace reading;

constexpr std::string_view kDone = "done";
constexpr std::string_view kRefused = "refused (EACCES)";

int kernelAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, host::landlock::kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// The paths, as the reading fixture takes them.
std::string pathList(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) {
    list += path + "\n";
  }
  return list;
}

// The devices every program may read, and /dev/null, stay readable; no other device does.
TEST(ConfinementReading, KeepsTheCommonDevicesReadableAndNoOther) {
  const std::vector<std::string> devices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                            "/dev/urandom"};
  std::string expected;
  for (const std::string& device : devices) {
    expected += readLine(device, kDone);
  }
  expected += readLine("/dev", kRefused);
  std::vector<std::string> paths = devices;
  paths.emplace_back("/dev");
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("reading")},
                                 ProcessOptions{"", {std::string(kPathsVariable) + "=" + pathList(paths)}});
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// A device's ioctls are refused from the ABI that brought that right, as the real kernel and one
// made to look older give it, whatever the device may be read; a kernel of an older ABI cannot
// refuse them. The filter lets this one through.
struct IoctlRow {
  const char* name;
  int abi;  // 0: the running kernel's own
  bool refused;
};

void PrintTo(const IoctlRow& row, std::ostream* out) {
  *out << row.name;
}

class ConfinementDeviceIoctl : public ::testing::TestWithParam<IoctlRow> {};

TEST_P(ConfinementDeviceIoctl, IsRefusedWhereTheKernelKnowsHow) {
  const IoctlRow& row = GetParam();
  const int abi = row.abi == 0 ? kernelAbi() : row.abi;
  if (kernelAbi() < abi || (row.abi == 0 && abi < host::landlock::kAbiIoctlDev)) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << kernelAbi();
  }
  const std::string ask = std::string(kDeviceVariable) + "=/dev/random";
  const auto unconfined =
      runProcess(CORVALEN_HOST, {"--no-confine", "--module", fixture("reading")}, ProcessOptions{"", {ask}});
  if (unconfined.out != askLine("/dev/random", kDone)) {
    GTEST_SKIP() << "this system refuses the ioctl itself: " << unconfined.out;
  }
  const TempDir shim;
  std::vector<std::string> environment = {ask};
  if (row.abi != 0) {
    environment.insert(environment.end(), {"LD_PRELOAD=" + preloadable(shim, "older_landlock"),
                                           "CORVALEN_TEST_LANDLOCK_ABI=" + std::to_string(row.abi),
                                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
  }
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", fixture("reading")}, ProcessOptions{"", environment});
  EXPECT_EQ(result.out, askLine("/dev/random", row.refused ? kRefused : kDone));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Confinement, ConfinementDeviceIoctl,
                         ::testing::Values(IoctlRow{"RunningKernel", 0, true}, IoctlRow{"Abi6", 6, true},
                                           IoctlRow{"Abi5", 5, true}, IoctlRow{"Abi4", 4, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// What a root folder of the test's holds besides what every run needs: a regular file, a symbolic
// link into /dev, and more entries than one read of the folder (4096 bytes) gives.
constexpr const char* kRegularFile = "/a-regular-file";
constexpr const char* kLinkIntoDev = "/devices";
constexpr int kManyEntries = 200;

std::string entryName(int index) {
  return "/an-entry-whose-name-is-long-enough-to-fill-the-buffer-" + std::to_string(index);
}

// The places of the system's root that a run needs, kept in the test's root as they are: a folder
// bound to the system's, a symbolic link made again.
constexpr std::array<const char*, 10> kSystemPlaces = {"usr",   "bin",    "sbin", "lib",  "lib64",
                                                       "lib32", "libx32", "etc",  "proc", "dev"};

// Exit statuses of the child that makes the root: no mount namespace can be made here (a
// container, a sandbox), or a step of making the root failed.
constexpr int kNoNamespace = 125;
constexpr int kSetUpFailed = 126;

[[noreturn]] void failSetUp(const std::string& step) {
  const std::string line = "cannot " + step + ": " + std::strerror(errno) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing more can be said.
  }
  ::_exit(kSetUpFailed);
}

void keepSystemPlace(const std::string& root, const char* name) {
  const std::string system = std::string("/") + name;
  const std::string place = root + system;
  struct stat status {};
  if (::lstat(system.c_str(), &status) != 0) {
    return;
  }
  if (S_ISLNK(status.st_mode)) {
    std::filesystem::create_symlink(std::filesystem::read_symlink(system), place);
  } else if (S_ISDIR(status.st_mode)) {
    if (::mkdir(place.c_str(), 0755) != 0 ||
        ::mount(system.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      failSetUp("bind " + system);
    }
  }
}

void copyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec);
}

// In the child: the test's root made on a tmpfs at `root`, in a mount namespace of the child's own.
void makeRoot(const std::string& root, mode_t rootMode) {
  if (::unshare(CLONE_NEWNS) != 0) {
    ::_exit(kNoNamespace);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failSetUp("make the mounts private");
  }
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    failSetUp("mount a tmpfs");
  }
  for (const char* name : kSystemPlaces) {
    keepSystemPlace(root, name);
  }
  if (::mkdir((root + "/tmp").c_str(), 01777) != 0 || ::chmod((root + "/tmp").c_str(), 01777) != 0) {
    failSetUp("make /tmp");
  }
  copyExecutable(CORVALEN_HOST, root + "/corvalen");
  copyExecutable(fixture("reading"), root + "/reading.so");
  std::ofstream(root + kRegularFile) << "read me\n";
  std::filesystem::permissions(root + kRegularFile, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
  std::filesystem::create_symlink("/dev", root + kLinkIntoDev);
  for (int index = 0; index < kManyEntries; ++index) {
    std::ofstream(root + entryName(index)) << index;
  }
  if (::chmod(root.c_str(), rootMode) != 0) {
    failSetUp("set the root's mode");
  }
}

// A run of the host with the reading fixture, in a root of the test's whose folder has `rootMode`,
// as `user`, reading `paths`.
ProcessResult runInOwnRoot(mode_t rootMode, uid_t user, const std::vector<std::string>& paths) {
  const TempDir root;
  const TempDir capture;
  const std::string outPath = capture.path() + "/out";
  const std::string errPath = capture.path() + "/err";
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                          std::string(kPathsVariable) + "=" + pathList(paths)};
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr) {
    environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("cannot fork");
  }
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(kSetUpFailed);
    }
    makeRoot(root.path(), rootMode);
    if (::chroot(root.path().c_str()) != 0 || ::chdir("/") != 0) {
      failSetUp("enter the root");
    }
    if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                      ::setresuid(user, user, user) != 0)) {
      failSetUp("become the user");
    }
    std::array<const char*, 4> argv = {"/corvalen", "--module", "/reading.so", nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv.data()), envp.data());
    failSetUp("run the host");
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = contentsOf(outPath);
  result.err = contentsOf(errPath);
  return result;
}

#define SKIP_WITHOUT_OWN_ROOT(result)                         \
  do {                                                        \
    if ((result).status == kNoNamespace) {                    \
      GTEST_SKIP() << "no mount namespace can be made here";  \
    }                                                         \
    ASSERT_NE((result).status, kSetUpFailed) << (result).err; \
  } while (false)

// Every entry of the root folder stays readable however many it holds, a regular file in it too,
// but a symbolic link into /dev leads where /dev does: to nothing readable.
TEST(ConfinementReading, LeavesEveryEntryOfTheRootReadableButDev) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test makes a root folder of its own, which takes root";
  }
  std::vector<std::string> paths = {kRegularFile, kLinkIntoDev, "/dev"};
  std::string expected =
      readLine(kRegularFile, kDone) + readLine(kLinkIntoDev, kRefused) + readLine("/dev", kRefused);
  for (int index = 0; index < kManyEntries; ++index) {
    paths.push_back(entryName(index));
    expected += readLine(entryName(index), kDone);
  }
  const auto result = runInOwnRoot(0755, 0, paths);
  SKIP_WITHOUT_OWN_ROOT(result);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Where the root folder cannot be read, as by a user without the right to, no rule could give
// reading back, so reading is not taken: the module and what it reads are still read.
TEST(ConfinementReading, TakesNoReadingWhereTheRootCannotBeRead) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test makes a root folder of its own, which takes root";
  }
  const auto result = runInOwnRoot(0111, 65534, {kRegularFile, "/dev"});
  SKIP_WITHOUT_OWN_ROOT(result);
  EXPECT_EQ(result.out, readLine(kRegularFile, kDone) + readLine("/dev", kDone));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace corvalen::testing
