// corvalen-module-stamp, run as the build runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/missing.so", "No such file or directory"},
      {text, "it is not an x86-64 ELF shared object whose headers and segments lie inside it"},
      {program,
       "it has no corvalen checksum slot; declare the module with CORVALEN_MODULE "
       "(platform/abi/module_abi.hpp)"},
  };
  for (const Case& row : cases) {
    const auto result = runProcess(CORVALEN_STAMP_TOOL, {row.path});
    EXPECT_EQ(result.err, "corvalen-module-stamp: '" + row.path + "': " + row.why + "\n");
    EXPECT_EQ(result.status, 1) << row.path;
  }
  EXPECT_TRUE(contentsOf(text) == "not a module\n") << "a refused file is left as it was";

  const auto usage = runProcess(CORVALEN_STAMP_TOOL, {});
  EXPECT_EQ(usage.err, "usage: corvalen-module-stamp MODULE\n");
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace corvalen::testing
