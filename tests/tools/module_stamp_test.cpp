// corvalen-module-stamp, run as the build runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModuleStamp, StampingAStampedModuleAgainChangesNothing) {
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  std::filesystem::copy_file(CORVALEN_MODULE, module);
  const auto result = runProcess(CORVALEN_STAMP_TOOL, {module});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(contentsOf(module) == contentsOf(CORVALEN_MODULE));
}

TEST(ModuleStamp, FailsInOneLineNamingTheFile) {
  const TempDir dir;
  const std::string text = dir.write("notes.so", "not a module\n");
  const std::string program = dir.path() + "/program";
  std::filesystem::copy_file(CORVALEN_STAMP_TOOL, program);  // an ELF file, but with no slot
  const std::string fifo = dir.path() + "/fifo.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string odd = dir.write("back\\slash 'quoted'\nline.so", "not a module\n");
  struct Case {
    std::string path;
    std::string why;
    std::string shown;  // the path as the line shows it, when that is not the path itself
  };
  const std::string notElf = "it is not an x86-64 ELF shared object whose headers and segments lie inside it";
  const std::vector<Case> cases = {
      {dir.path() + "/missing.so", "No such file or directory", {}},
      {text, notElf, {}},
      {program,
       "it has no corvalen checksum slot; declare the module with CORVALEN_MODULE "
       "(platform/abi/module_abi.hpp)",
       {}},
      // Opening a FIFO to read it would wait for a writer that never comes.
      {fifo, "it is not a regular file", {}},
      {"/dev/null", "it is not a regular file", {}},
      {dir.path(), "it is a directory", {}},
      {"", "the path is empty", {}},
      {odd, notElf, dir.path() + R"(/back\\slash \'quoted\'\nline.so)"},
  };
  for (const Case& row : cases) {
    const auto result = runProcess("timeout", {"10", CORVALEN_STAMP_TOOL, row.path});
    const std::string& shown = row.shown.empty() ? row.path : row.shown;
    EXPECT_EQ(result.err, "corvalen-module-stamp: '" + shown + "': " + row.why + "\n");
    EXPECT_EQ(result.status, 1) << row.path;
  }
  EXPECT_TRUE(contentsOf(text) == "not a module\n") << "a refused file is left as it was";

  const auto usage = runProcess(CORVALEN_STAMP_TOOL, {});
  EXPECT_EQ(usage.err, "usage: corvalen-module-stamp MODULE\n");
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace corvalen::testing
