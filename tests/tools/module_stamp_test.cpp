// corvalen-module-stamp, run as the build runs it.
#include "platform/abi/module_stamp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixed_texts.hpp"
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

// The build's module with its stamp slot emptied, as the linker leaves it.
std::string unstampedModule() {
  std::string bytes = contentsOf(CORVALEN_MODULE);
  const abi::StampNote note;
  std::string header(reinterpret_cast<const char*>(&note), offsetof(abi::StampNote, algorithm));
  const std::size_t at = bytes.find(header);
  if (at == std::string::npos) {
    return {};
  }
  bytes.replace(at + header.size(), 2 * sizeof(std::uint32_t), 2 * sizeof(std::uint32_t), '\0');
  return bytes;
}

// How a test names the module: through a link beside it, a relative link from another folder, or
// a link to a link. The tool stamps the file the link leads to, and the link stays a link.
struct LinkRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // each: where, what it holds, in order
};

void PrintTo(const LinkRow& row, std::ostream* out) {
  *out << row.name;
}

class ModuleStampThroughALink : public ::testing::TestWithParam<LinkRow> {};

TEST_P(ModuleStampThroughALink, StampsTheFileItLeadsTo) {
  const std::string unstamped = unstampedModule();
  ASSERT_FALSE(unstamped.empty()) << "no stamp note in the build's module";
  ASSERT_FALSE(unstamped == contentsOf(CORVALEN_MODULE));
  const TempDir dir;
  const std::string module = dir.write("modules/module.so", unstamped);
  std::filesystem::create_directories(dir.path() + "/links");
  for (const auto& [where, target] : GetParam().links) {
    std::filesystem::create_symlink(target, dir.path() + "/" + where);
  }
  const std::string named = dir.path() + "/" + GetParam().links.back().first;

  const auto result = runProcess(CORVALEN_STAMP_TOOL, {named});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(contentsOf(module) == contentsOf(CORVALEN_MODULE)) << "not stamped as the build stamps";
  for (const auto& [where, target] : GetParam().links) {
    const std::string link = dir.path() + "/" + where;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << where << " is no longer a link";
    EXPECT_EQ(std::filesystem::read_symlink(link), target) << where;
  }
  const auto run = runProcess(CORVALEN_HOST, {"--module", named});
  EXPECT_EQ(run.err, kReport);
  EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ModuleStampThroughALink,
    ::testing::Values(LinkRow{"Beside", {{"modules/link.so", "module.so"}}},
                      LinkRow{"RelativeFromAnotherFolder", {{"links/module.so", "../modules/module.so"}}},
                      LinkRow{"ToALink",
                              {{"modules/link.so", "module.so"}, {"links/module.so", "../modules/link.so"}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ModuleStamp, FailsInOneLineNamingTheFile) {
  const TempDir dir;
  const std::string text = dir.write("notes.so", "not a module\n");
  const std::string program = dir.path() + "/program";
  std::filesystem::copy_file(CORVALEN_STAMP_TOOL, program);  // an ELF file, but with no slot
  const std::string fifo = dir.path() + "/fifo.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string odd = dir.write("back\\slash 'quoted'\nline.so", "not a module\n");
  // A control just before the byte that quoting escapes, which must not leave it raw.
  const std::string controlThenBackslash = dir.write("tab\t\\slash.so", "not a module\n");
  const std::string controlThenQuote = dir.write("escape\x1b'quote.so", "not a module\n");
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
      {controlThenBackslash, notElf, dir.path() + R"(/tab\t\\slash.so)"},
      {controlThenQuote, notElf, dir.path() + R"(/escape\x1b\'quote.so)"},
  };
  for (const Case& row : cases) {
    const auto result = runProcess("timeout", {"10", CORVALEN_STAMP_TOOL, row.path});
    const std::string& shown = row.shown.empty() ? row.path : row.shown;
    EXPECT_EQ(result.err, "corvalen-module-stamp: '" + shown + "': " + row.why + "\n") << shown;
    EXPECT_EQ(result.status, 1) << row.path;
  }
  EXPECT_TRUE(contentsOf(text) == "not a module\n") << "a refused file is left as it was";

  const auto usage = runProcess(CORVALEN_STAMP_TOOL, {});
  EXPECT_EQ(usage.err, "usage: corvalen-module-stamp MODULE\n");
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace corvalen::testing
