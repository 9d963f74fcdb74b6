// What several texts say, each in its own place, said in the same words in each: the exit
// statuses, and what the confinement takes from the module. tests/support/fixed_texts.hpp holds
// the words; a text that says them otherwise, or not at all, fails here with its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_line.hpp"
#include "host/ending/exit_status.hpp"
#include "tests/docs/texts.hpp"
#include "tests/support/fixed_texts.hpp"

namespace corvalen::docs {
namespace {

struct Place {
  std::string name;
  std::string prose;
};

std::string escapedForRegex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+(){}[])").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::vector<Place> placesOfTheStatuses() {
  return {{"README.md", markdownProse(readSource("README.md"))},
          {"docs/run.md", markdownProse(readSource("docs/run.md"))},
          {"the manual page's EXIT STATUS", manualPageProse(readManualPage(), "EXIT STATUS")},
          {"--help", collapsed(host::kUsage)}};
}

// The statuses the texts give are those the host exits with.
TEST(SaidOnce, TheStatusesAreTheHostsOwn) {
  const std::string statuses[] = {std::to_string(static_cast<int>(host::ExitStatus::kCompleted)),
                                  std::to_string(static_cast<int>(host::ExitStatus::kUnhandledError)),
                                  std::to_string(static_cast<int>(host::ExitStatus::kBadInput)), "128+N"};
  ASSERT_EQ(std::size(testing::kExitStatuses), std::size(statuses));
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    EXPECT_EQ(testing::kExitStatuses[i].status, statuses[i]);
  }
}

// Each status, then its words, with no more than a separator between them (": ", " | ", a blank).
TEST(SaidOnce, EachTextGivesTheExitStatusesInTheSameWords) {
  for (const Place& place : placesOfTheStatuses()) {
    for (const testing::ExitStatusWords& row : testing::kExitStatuses) {
      const std::regex said("(^|[^0-9+])" + escapedForRegex(row.status) + "[ :|]{1,4}" +
                            escapedForRegex(row.words));
      EXPECT_TRUE(std::regex_search(place.prose, said))
          << place.name << " does not give status " << row.status << " as '" << row.status << ": "
          << row.words << "'";
    }
  }
}

// A page's opening: what comes before its first heading below the title, or its first numbered list.
std::size_t openingEnd(std::string_view page) {
  return std::min(page.find("\n## "), page.find("\n1. "));
}

TEST(SaidOnce, EachTextSumsUpTheConfinementInTheSameWords) {
  const std::string confinementMd = readSource("docs/confinement.md");
  const std::vector<Place> places = {
      {"README.md", markdownProse(readSource("README.md"))},
      {"docs/confinement.md's opening", markdownProse(confinementMd.substr(0, openingEnd(confinementMd)))},
      {"the manual page's OPTIONS", manualPageProse(readManualPage(), "OPTIONS")},
      {"--help", collapsed(host::kUsage)}};
  for (const Place& place : places) {
    for (const std::string_view sentence : testing::kConfinementSummary) {
      EXPECT_NE(place.prose.find(sentence), std::string::npos)
          << place.name << " does not say '" << sentence << "'";
    }
  }
}

}  // namespace
}  // namespace corvalen::docs
