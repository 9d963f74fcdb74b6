// The figures the documentation gives of the code it describes, held to the built code, so that a
// change to the code that moves a figure fails here until the text follows it.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/confinement/system_call_filter.hpp"

namespace corvalen::docs {
namespace {

// The system-call filter's sizes, which docs/confinement.md gives in one place, rounded to ten, as
// "a BPF program of about N instructions (about M where Landlock is not in force)".
constexpr const char* kFilterSizeText = "docs/confinement.md";

std::string readSource(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(CORVALEN_SOURCE_DIR) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every hand-written text: the README and what docs/ holds.
std::vector<std::filesystem::path> handWrittenTexts() {
  std::vector<std::filesystem::path> texts{"README.md"};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(CORVALEN_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() == ".md") {
      texts.push_back(std::filesystem::path("docs") / entry.path().filename());
    }
  }
  return texts;
}

// A size rounded to ten, as the text gives it.
std::size_t rounded(std::size_t size) {
  return (size + 5) / 10 * 10;
}

std::size_t filterSize(host::FileSystemGuard guard) {
  host::FilterBuffer buffer{};
  return host::systemCallFilter(1, guard, buffer).size();
}

TEST(Figures, TheFiltersSizeIsGivenOnceAsItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the docs give the size of the filter that ships: under the sanitizers it lets "
                  "LeakSanitizer's tracer through too";
#endif
  const std::size_t withLandlock = filterSize(host::FileSystemGuard::kLandlock);
  const std::size_t withoutLandlock = filterSize(host::FileSystemGuard::kFilter);
  const std::string expected = "a BPF program of about " + std::to_string(rounded(withLandlock)) +
                               " instructions (about " + std::to_string(rounded(withoutLandlock)) +
                               " where Landlock is not in force)";
  static const std::regex kSize(
      R"(a BPF program of\s+about\s+([0-9]+)\s+instructions\s+\(about\s+([0-9]+)\s+where\s+Landlock\s+is\s+not\s+in\s+force\))");
  std::size_t found = 0;
  for (const std::filesystem::path& path : handWrittenTexts()) {
    const std::string text = readSource(path);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), kSize); match != std::sregex_iterator();
         ++match) {
      ++found;
      EXPECT_EQ(path, kFilterSizeText)
          << path.string() << ": gives the filter's size; only " << kFilterSizeText << " does";
      EXPECT_EQ(std::regex_replace((*match)[0].str(), std::regex(R"(\s+)"), " "), expected)
          << path.string() << ": the built filter has " << withLandlock << " instructions, and "
          << withoutLandlock << " where Landlock is not in force, so write '" << expected << "'";
    }
  }
  EXPECT_EQ(found, 1U) << kFilterSizeText << " gives the filter's size as '" << expected << "' once";
}

}  // namespace
}  // namespace corvalen::docs
