/*
 * Tests the manifest reader and the tool that turns a manifest into generated plug-in table code.
 * readManifest is checked on well-formed text for its entries and their 1-based line numbers, and
 * on eleven bad inputs for the line and reason of the error. The tool is then run as a separate
 * process through runProcess, checking its exit status, its PATH:LINE: reason message on standard
 * error, and that its output file keeps its time when the generated text does not change.
 */
#include "tools/plugin_table/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace corvalen::tools {
namespace {

// The known identifiers that every readManifest call here checks against. The transparent
// std::less<> allows lookups by string_view without building a string.
const std::set<std::string, std::less<>> kKnown = {"files.pick", "paths", "url.launch", "a2.b3"};

// Flattens a successful reading into "identifier@line" strings, so that order and line numbers are
// compared in one step. std::get throws if the reading holds an error, which fails the test.
std::vector<std::string> identifiers(const ManifestReading& reading) {
  std::vector<std::string> out;
  for (const ManifestEntry& entry : std::get<std::vector<ManifestEntry>>(reading)) {
    out.push_back(entry.identifier + "@" + std::to_string(entry.line));
  }
  return out;
}

TEST(Manifest, ReadsIdentifiersInOrderPastCommentsBlanksAndLineEndings) {
  const std::string text =
      "# plug-ins\n"
      "\n"
      "  url.launch   # trailing comment\n"
      "\tfiles.pick\r\n"
      "#paths\n"
      "paths\n"
      "a2.b3";
  EXPECT_EQ(identifiers(readManifest(text, kKnown)),
            (std::vector<std::string>{"url.launch@3", "files.pick@4", "paths@6", "a2.b3@7"}));
  // Empty text, and text of only comments and blanks, both read as an empty list, not as an error.
  EXPECT_TRUE(identifiers(readManifest("", kKnown)).empty());
  EXPECT_TRUE(identifiers(readManifest("# nothing yet\n\n", kKnown)).empty());
}

// One bad manifest: the name its test gets, its text, and the line and reason the error must
// carry.
struct Bad {
  const char* name;
  std::string text;
  std::size_t line;
  std::string reason;
};

class BadManifestTest : public ::testing::TestWithParam<Bad> {};

TEST_P(BadManifestTest, NamesTheLineAndTheReason) {
  const ManifestReading reading = readManifest(GetParam().text, kKnown);
  ASSERT_TRUE(std::holds_alternative<ManifestError>(reading));
  const auto& error = std::get<ManifestError>(reading);
  EXPECT_EQ(error.line, GetParam().line);
  EXPECT_EQ(error.reason, GetParam().reason);
}

constexpr const char* kWords = ": lower-case words of letters and digits joined by dots";

// Each row's name becomes its test's name. Bytes that cannot be shown appear in the reason as
// \xHH, e.g. NUL as \x00. The ControlBytes text is built with its length, 8, so the NUL is kept. A
// carriage return not followed by a newline stays inside the word.
INSTANTIATE_TEST_SUITE_P(
    Manifests, BadManifestTest,
    ::testing::Values(
        Bad{"Unknown", "paths\nfiles.pik\n", 2, "unknown plug-in 'files.pik'"},
        Bad{"Duplicate", "paths\n# again\npaths # twice\n", 3,
            "duplicate plug-in 'paths', first listed on line 1"},
        Bad{"TwoWords", "paths url.launch\n", 1,
            "malformed line 'paths url.launch': one plug-in identifier a line"},
        Bad{"UpperCase", "Paths\n", 1, std::string("malformed plug-in identifier 'Paths'") + kWords},
        Bad{"EmptyWord", "files..pick\n", 1,
            std::string("malformed plug-in identifier 'files..pick'") + kWords},
        Bad{"TrailingDot", "paths.\n", 1, std::string("malformed plug-in identifier 'paths.'") + kWords},
        Bad{"LeadingDigit", "2paths\n", 1, std::string("malformed plug-in identifier '2paths'") + kWords},
        Bad{"Underscore", "url_launch\n", 1,
            std::string("malformed plug-in identifier 'url_launch'") + kWords},
        Bad{"PathLike", "../paths\n", 1, std::string("malformed plug-in identifier '../paths'") + kWords},
        Bad{"ControlBytes", std::string("pa\0ths\x1b\n", 8), 1,
            std::string("malformed plug-in identifier 'pa\\x00ths\\x1b'") + kWords},
        Bad{"LoneCarriageReturn", "paths\rfiles.pick\n", 1,
            std::string("malformed plug-in identifier 'paths\\x0dfiles.pick'") + kWords}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PluginTableTool, StopsWithFileLineAndReason) {
  const testing::TempDir dir;
  const std::string manifest = dir.write("corvalen.manifest", "paths\nnope\n");
  const std::string output = dir.path() + "/table.cpp";
  const auto bad = testing::runProcess(CORVALEN_PLUGIN_TABLE,
                                       {"--manifest", manifest, "--output", output, "--known", "paths"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, manifest + ":2: unknown plug-in 'nope'\n");

  // A manifest that cannot be opened gives the system's error text after the path, with the same
  // status.
  const auto missing =
      testing::runProcess(CORVALEN_PLUGIN_TABLE, {"--manifest", dir.path() + "/none", "--output", output});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, dir.path() + "/none: cannot read the manifest: No such file or directory\n");
}

// What the build compiles is regenerated whenever the manifest or the tool changes; an output whose
// text stays the same keeps its time, so that nothing is compiled again for nothing.
TEST(PluginTableTool, RewritesItsOutputOnlyWhenTheTextChanges) {
  namespace fs = std::filesystem;
  const testing::TempDir dir;
  const std::string output = dir.path() + "/table.cpp";
  const auto generate = [&](const std::string& text) {
    const std::string manifest = dir.write("corvalen.manifest", text);
    return testing::runProcess(CORVALEN_PLUGIN_TABLE, {"--manifest", manifest, "--output", output, "--known",
                                                       "paths", "--known", "url.launch"});
  };
  ASSERT_EQ(generate("paths\n").status, 0);
  // Setting the time a day back makes any rewrite show up as a later time, whatever the file
  // system's timestamp granularity.
  const fs::file_time_type earlier = fs::last_write_time(output) - std::chrono::hours(24);
  fs::last_write_time(output, earlier);

  // Other comments and spacing around the same plug-ins give the same generated text, so the time
  // must not change.
  ASSERT_EQ(generate("# the same plug-ins, worded otherwise\npaths   # paths\n").status, 0);
  EXPECT_EQ(fs::last_write_time(output), earlier) << "the same text was written again";

  ASSERT_EQ(generate("paths\nurl.launch\n").status, 0);
  EXPECT_GT(fs::last_write_time(output), earlier);
  std::ifstream in(output);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The dotted identifier url.launch appears in the generated code as plugins::url_launch.
  EXPECT_NE(text.find("plugins::url_launch::Plugin"), std::string::npos);
  // No .partial file may remain beside the output once a run has ended.
  EXPECT_FALSE(fs::exists(output + ".partial"));
}

}  // namespace
}  // namespace corvalen::tools
