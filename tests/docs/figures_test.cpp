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

// The system-call filter's size, which docs/confinement.md gives in one place, rounded to ten, as
// "a BPF program of about N instructions".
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

TEST(Figures, TheFiltersSizeIsGivenOnceAsItIsBuilt) {
  const std::size_t size = host::systemCallFilter().size();
  const std::size_t rounded = (size + 5) / 10 * 10;
  static const std::regex kSize(R"(a BPF program of\s+about\s+([0-9]+)\s+instructions)");
  std::size_t found = 0;
  for (const std::filesystem::path& path : handWrittenTexts()) {
    const std::string text = readSource(path);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), kSize); match != std::sregex_iterator();
         ++match) {
      ++found;
      EXPECT_EQ(path, kFilterSizeText)
          << path.string() << ": gives the filter's size; only " << kFilterSizeText << " does";
      EXPECT_EQ((*match)[1].str(), std::to_string(rounded))
          << path.string() << ": says '" << std::regex_replace((*match)[0].str(), std::regex(R"(\s+)"), " ")
          << "'; the built filter has " << size << " instructions, so write 'a BPF program of about "
          << rounded << " instructions'";
    }
  }
  EXPECT_EQ(found, 1U) << kFilterSizeText << " gives the filter's size as 'a BPF program of about " << rounded
                       << " instructions' once";
}

}  // namespace
}  // namespace corvalen::docs
