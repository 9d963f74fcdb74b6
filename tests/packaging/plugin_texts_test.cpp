// The texts that tell the user about the plug-ins (the README, the manual page, the AppStream
// metadata and the package's description) follow client/corvalen.manifest: wherever one says how
// many platform plug-ins or services there are, it gives the manifest's count, and at least once it
// lists their services, in the manifest's order. A plug-in added to the manifest fails this check,
// one line for each text that has to follow it, until the texts do.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plugin_table/manifest.hpp"

namespace corvalen::packaging {
namespace {

constexpr std::string_view kManifest = "client/corvalen.manifest";
constexpr std::string_view kThisFile = "tests/packaging/plugin_texts_test.cpp";

// The service each plug-in gives, as the texts name it in their lists.
const std::map<std::string, std::string, std::less<>> kServices = {
    {"files.pick", "file picking"}, {"files.select", "file selection"},  {"images.pick", "image picking"},
    {"paths", "application paths"}, {"audio.record", "audio recording"}, {"share", "sharing"},
    {"prefs", "preferences"},       {"url.launch", "URL launching"},
};

std::string readSource(std::string_view relative) {
  std::ifstream in(std::string(CORVALEN_SOURCE_DIR) + "/" + std::string(relative), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << relative << ": cannot be read";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string, std::less<>> knownPlugins() {
  std::set<std::string, std::less<>> known;
  std::istringstream list(CORVALEN_KNOWN_PLUGINS);
  for (std::string identifier; std::getline(list, identifier, ',');) {
    known.insert(identifier);
  }
  return known;
}

// How a text writes a count: in words up to twenty, in digits beyond.
std::string countWord(std::size_t count) {
  constexpr std::array<std::string_view, 21> kWords = {
      "no",       "one",     "two",     "three",     "four",     "five",     "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  return count < kWords.size() ? std::string(kWords.at(count)) : std::to_string(count);
}

bool isCount(const std::string& word) {
  for (std::size_t count = 0; count <= 20; ++count) {
    if (word == countWord(count)) {
      return true;
    }
  }
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ");
    out += items[i];
  }
  return out;
}

// A text read as prose: its lines joined, each run of blanks one space, and the manual page's `\-`
// a hyphen, with the line of the source that each character comes from.
struct Prose {
  std::string text;
  std::vector<std::size_t> lines;
};

Prose proseOf(std::string_view source) {
  Prose prose;
  std::size_t line = 1;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!prose.text.empty() && prose.text.back() != ' ') {
        prose.text += ' ';
        prose.lines.push_back(line);
      }
    } else if (c == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
      prose.text += '-';
      prose.lines.push_back(line);
      ++i;
    } else {
      prose.text += c;
      prose.lines.push_back(line);
    }
    line += c == '\n' ? 1 : 0;
  }
  return prose;
}

// "eight platform plug-ins", "its eight platform services (a, b and c)", "the eight plug-ins".
struct Mention {
  std::size_t line = 0;
  std::string phrase;  // as the text has it
  std::string count;   // lower case
  std::string noun;    // "platform plug-ins", "services", ...
  bool hasList = false;
  std::string list;
};

std::vector<Mention> mentionsIn(const Prose& prose) {
  static const std::regex kMention(
      R"(\b([A-Za-z]+|[0-9]+) (platform )?(plug-ins?|services?)\b( \(([^)]*)\))?)");
  std::vector<Mention> mentions;
  for (auto match = std::sregex_iterator(prose.text.begin(), prose.text.end(), kMention);
       match != std::sregex_iterator(); ++match) {
    std::string count = (*match)[1].str();
    for (char& c : count) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!isCount(count)) {
      continue;
    }
    const auto at = static_cast<std::size_t>(match->position(0));
    mentions.push_back(Mention{prose.lines.at(at), (*match)[0].str(), count,
                               (*match)[2].str() + (*match)[3].str(), (*match)[4].matched,
                               (*match)[5].str()});
  }
  return mentions;
}

// What the manifest says the texts must say: the count in words and the list of services.
struct Expected {
  std::string count;
  std::string list;
};

Expected fromTheManifest() {
  const auto reading = tools::readManifest(readSource(kManifest), knownPlugins());
  if (const auto* error = std::get_if<tools::ManifestError>(&reading)) {
    ADD_FAILURE() << kManifest << ":" << error->line << ": " << error->reason;
    return {};
  }
  const auto& entries = std::get<std::vector<tools::ManifestEntry>>(reading);
  std::vector<std::string> services;
  for (const tools::ManifestEntry& entry : entries) {
    const auto service = kServices.find(entry.identifier);
    if (service == kServices.end()) {
      ADD_FAILURE() << kManifest << ":" << entry.line << ": plug-in '" << entry.identifier
                    << "' has no service named for the texts in " << kThisFile;
      return {};
    }
    services.push_back(service->second);
  }
  return {countWord(entries.size()), listed(services)};
}

struct Text {
  const char* name;
  const char* path;  // from the tree's top
};

void PrintTo(const Text& text, std::ostream* out) {
  *out << text.path;
}

class PluginTextsTest : public ::testing::TestWithParam<Text> {};

TEST_P(PluginTextsTest, CountAndListFollowTheManifest) {
  const Expected expected = fromTheManifest();
  if (HasFailure()) {
    return;  // the manifest's own line says why
  }
  const std::string_view path = GetParam().path;
  const std::vector<Mention> mentions = mentionsIn(proseOf(readSource(path)));
  bool listsThem = false;
  for (const Mention& mention : mentions) {
    listsThem = listsThem || mention.hasList;
    if (mention.count != expected.count || (mention.hasList && mention.list != expected.list)) {
      const std::string list = mention.hasList ? " (" + expected.list + ")" : "";
      ADD_FAILURE() << path << ":" << mention.line << ": says '" << mention.phrase << "'; " << kManifest
                    << " makes it '" << expected.count << " " << mention.noun << list << "'";
    }
  }
  EXPECT_TRUE(listsThem) << path << ": lists the plug-ins' services nowhere; " << kManifest << " makes it '"
                         << expected.count << " platform plug-ins (" << expected.list << ")'";
}

INSTANTIATE_TEST_SUITE_P(Texts, PluginTextsTest,
                         ::testing::Values(Text{"Readme", "README.md"},
                                           Text{"ManualPage", "packaging/corvalen.1"},
                                           Text{"Metainfo", "packaging/org.corvalen.Corvalen.metainfo.xml"},
                                           Text{"PackageDescription", "packaging/package_description.txt"}),
                         [](const auto& row) { return std::string(row.param.name); });

// The reading itself, on texts made for it: a check that found nothing would pass every text.
TEST(PluginTexts, FindsCountsAcrossLinesHyphensAndCase) {
  const std::vector<Mention> mentions =
      mentionsIn(proseOf("registers its platform plug-ins, its Eight platform\n  plug\\-ins (a,\n b and "
                         "c)\nand the 12 services."));
  ASSERT_EQ(mentions.size(), 2U);
  EXPECT_EQ(mentions[0].count, "eight");
  EXPECT_EQ(mentions[0].noun, "platform plug-ins");
  EXPECT_EQ(mentions[0].line, 1U);
  EXPECT_TRUE(mentions[0].hasList);
  EXPECT_EQ(mentions[0].list, "a, b and c");
  EXPECT_EQ(mentions[1].count, "12");
  EXPECT_EQ(mentions[1].line, 4U);
  EXPECT_FALSE(mentions[1].hasList);
  EXPECT_EQ(listed({"a"}), "a");
  EXPECT_EQ(countWord(9), "nine");
  EXPECT_EQ(countWord(21), "21");
}

}  // namespace
}  // namespace corvalen::packaging
