// The texts that tell the user about the plug-ins follow client/corvalen.manifest: wherever one says
// how many platform plug-ins or services there are, it gives the manifest's count, and at least once
// it lists their services, in the manifest's order, in the words each plug-in's service.txt gives.
// The README and the pages of docs/ are written by hand, and a plug-in added to or removed from the
// manifest fails this check, naming each place (FILE:LINE), until they follow it. The manual page, the
// AppStream metadata and the package description are filled by the build from templates that hold no count of
// their own; the filled texts are read here too, and the filling itself is checked on texts made for it.
#include "tools/plugin_table/plugin_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"
#include "tools/plugin_table/manifest.hpp"

namespace corvalen::packaging {
namespace {

constexpr std::string_view kManifest = "client/corvalen.manifest";

using tools::countWord;
using tools::listed;

std::string readFile(const std::string& path, std::string_view shownAs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << shownAs << ": cannot be read";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readSource(std::string_view relative) {
  return readFile(std::string(CORVALEN_SOURCE_DIR) + "/" + std::string(relative), relative);
}

std::set<std::string, std::less<>> knownPlugins() {
  std::set<std::string, std::less<>> known;
  std::istringstream list(CORVALEN_KNOWN_PLUGINS);
  for (std::string identifier; std::getline(list, identifier, ',');) {
    known.insert(identifier);
  }
  return known;
}

bool isCount(const std::string& word) {
  for (std::size_t count = 0; count <= 20; ++count) {
    if (word == countWord(count)) {
      return true;
    }
  }
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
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

// What the manifest says the texts must say: the count in words and the list of services, made
// as the build makes it for the texts it fills.
tools::PluginSentence fromTheManifest() {
  const auto reading = tools::readManifest(readSource(kManifest), knownPlugins());
  if (const auto* error = std::get_if<tools::ManifestError>(&reading)) {
    ADD_FAILURE() << kManifest << ":" << error->line << ": " << error->reason;
    return {};
  }
  std::vector<std::string> services;
  for (const tools::ManifestEntry& entry : std::get<std::vector<tools::ManifestEntry>>(reading)) {
    const std::string wordsFile = "platform/plugins/" + entry.identifier + "/service.txt";
    const tools::WordsReading words = tools::readServiceWords(readSource(wordsFile));
    if (const auto* error = std::get_if<tools::TextError>(&words)) {
      ADD_FAILURE() << wordsFile << ":" << error->line << ": " << error->reason;
      return {};
    }
    services.push_back(std::get<std::string>(words));
  }
  return tools::pluginSentence(services);
}

struct Text {
  const char* name;
  const char* path;  // from the tree's top, or, for a filled text, from the build's packaging/
  bool filled = false;
};

void PrintTo(const Text& text, std::ostream* out) {
  *out << text.path;
}

class PluginTextsTest : public ::testing::TestWithParam<Text> {};

// Fails at each place of `source` that counts or lists the plug-ins otherwise than the manifest;
// says whether it lists them anywhere.
bool checkMentions(const std::string& shown, const std::string& source,
                   const tools::PluginSentence& expected) {
  bool listsThem = false;
  for (const Mention& mention : mentionsIn(proseOf(source))) {
    listsThem = listsThem || mention.hasList;
    if (mention.count != expected.count || (mention.hasList && mention.list != expected.services)) {
      const std::string list = mention.hasList ? " (" + expected.services + ")" : "";
      ADD_FAILURE() << shown << ":" << mention.line << ": says '" << mention.phrase << "'; " << kManifest
                    << " makes it '" << expected.count << " " << mention.noun << list << "'";
    }
  }
  return listsThem;
}

TEST_P(PluginTextsTest, CountAndListFollowTheManifest) {
  const tools::PluginSentence expected = fromTheManifest();
  if (HasFailure()) {
    return;  // the manifest's own line, or the words', says why
  }
  const Text& text = GetParam();
  const std::string shown = text.filled ? std::string("build/packaging/") + text.path : text.path;
  const std::string source = text.filled
                                 ? readFile(std::string(CORVALEN_FILLED_TEXTS_DIR) + "/" + text.path, shown)
                                 : readSource(text.path);
  EXPECT_TRUE(checkMentions(shown, source, expected))
      << shown << ": lists the plug-ins' services nowhere; " << kManifest << " makes it '" << expected.count
      << " platform plug-ins (" << expected.services << ")'";
}

// The pages of docs/ neither count the plug-ins nor quote one (its identifier or its service's
// words), so that a change to the manifest needs no edit there: the README alone counts and lists
// them, and an example names a plug-in that the manifest does not decide.
TEST(PluginTexts, TheDocsPagesNeitherCountNorQuoteThePlugins) {
  const auto reading = tools::readManifest(readSource(kManifest), knownPlugins());
  ASSERT_TRUE(std::holds_alternative<std::vector<tools::ManifestEntry>>(reading)) << kManifest;
  std::vector<std::string> quoted;
  for (const tools::ManifestEntry& entry : std::get<std::vector<tools::ManifestEntry>>(reading)) {
    quoted.push_back("`" + entry.identifier + "`");
    const tools::WordsReading words =
        tools::readServiceWords(readSource("platform/plugins/" + entry.identifier + "/service.txt"));
    if (const auto* text = std::get_if<std::string>(&words)) {
      quoted.push_back("`" + *text + "`");
    }
  }
  std::size_t pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(CORVALEN_SOURCE_DIR) + "/docs")) {
    if (entry.path().extension() != ".md") {
      continue;
    }
    ++pages;
    const std::string shown = "docs/" + entry.path().filename().string();
    const std::string source = readSource(shown);
    for (const Mention& mention : mentionsIn(proseOf(source))) {
      ADD_FAILURE() << shown << ":" << mention.line << ": says '" << mention.phrase
                    << "'; only the README counts the plug-ins, which " << kManifest << " decides";
    }
    for (const std::string& quote : quoted) {
      if (const std::size_t at = source.find(quote); at != std::string::npos) {
        ADD_FAILURE() << shown << ":"
                      << 1 + std::count(source.begin(), source.begin() + static_cast<long>(at), '\n')
                      << ": quotes " << quote << ", a plug-in of " << kManifest
                      << "; name one the manifest does not decide";
      }
    }
  }
  EXPECT_GT(pages, 0U) << "docs/ holds no page";
}

INSTANTIATE_TEST_SUITE_P(Texts, PluginTextsTest,
                         ::testing::Values(Text{"Readme", "README.md"},
                                           Text{"ManualPage", "corvalen.1", true},
                                           Text{"Metainfo", "org.corvalen.Corvalen.metainfo.xml", true},
                                           Text{"PackageDescription", "package_description.txt", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A template says no count of its own: the build fills it, so a count written there would not
// follow the manifest.
TEST(PluginTexts, TemplatesHoldNoCountOfTheirOwn) {
  for (const std::string_view path :
       {"packaging/corvalen.1.in", "packaging/org.corvalen.Corvalen.metainfo.xml.in",
        "packaging/package_description.txt.in"}) {
    for (const Mention& mention : mentionsIn(proseOf(readSource(path)))) {
      ADD_FAILURE() << path << ":" << mention.line << ": says '" << mention.phrase << "'; write "
                    << tools::kCountPlaceholder << " and " << tools::kServicesPlaceholder << " instead";
    }
  }
}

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

TEST(PluginTexts, ReadsTheWordsOfAService) {
  EXPECT_EQ(std::get<std::string>(tools::readServiceWords("URL launching\n")), "URL launching");
  EXPECT_EQ(std::get<std::string>(tools::readServiceWords("key-value storage 2")), "key-value storage 2");
  struct Bad {
    std::string_view text;
    std::size_t line;
  };
  for (const Bad& bad :
       {Bad{"", 1}, Bad{"\n", 1}, Bad{"two  spaces", 1}, Bad{" leading", 1}, Bad{"trailing \n", 1},
        Bad{"sharing\r\n", 1}, Bad{"a (b)", 1}, Bad{"one\ntwo\n", 2}}) {
    const tools::WordsReading reading = tools::readServiceWords(bad.text);
    ASSERT_TRUE(std::holds_alternative<tools::TextError>(reading)) << "'" << bad.text << "'";
    EXPECT_EQ(std::get<tools::TextError>(reading).line, bad.line) << "'" << bad.text << "'";
  }
}

struct Fill {
  const char* name;
  tools::TextKind kind;
  std::string text;
  std::string filled;
};

class FillTest : public ::testing::TestWithParam<Fill> {};

TEST_P(FillTest, FillsTheCountAndTheList) {
  const tools::PluginSentence sentence = tools::pluginSentence({"key-value storage", "URL launching"});
  const tools::Filling filling = tools::fillTemplate(GetParam().text, sentence, GetParam().kind);
  ASSERT_TRUE(std::holds_alternative<std::string>(filling)) << std::get<tools::TextError>(filling).reason;
  EXPECT_EQ(std::get<std::string>(filling), GetParam().filled);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FillTest,
    ::testing::Values(
        Fill{"ManualPageHyphens", tools::TextKind::kManualPage,
             ".B corvalen\nhas [[plugin-count]] plug\\-ins\n([[plugin-services]]).\n",
             ".B corvalen\nhas two plug\\-ins\n(key\\-value storage and URL launching).\n"},
        Fill{"XmlAsItIs", tools::TextKind::kXml,
             "<p>its [[plugin-count]] services ([[plugin-services]])</p>\n",
             "<p>its two services (key-value storage and URL launching)</p>\n"},
        // Only the paragraph with the placeholders is filled again, to 72 columns.
        Fill{"PlainRefilled", tools::TextKind::kPlain,
             "kept   as\nit is\n\nA text of some length that runs on past the placeholders: its\n"
             "[[plugin-count]] services ([[plugin-services]]) and what follows them\nhere.\n\nlast\n",
             "kept   as\nit is\n\nA text of some length that runs on past the placeholders: its two\n"
             "services (key-value storage and URL launching) and what follows them\nhere.\n\nlast\n"},
        // A line of 72 columns, no more, is full: the next word starts the next line.
        Fill{"PlainLineOf72Columns", tools::TextKind::kPlain,
             "Filled, this line is seventy-two columns wide, and not one more: its\n"
             "[[plugin-count]] services ([[plugin-services]]).\n\nlast\n",
             "Filled, this line is seventy-two columns wide, and not one more: its two\n"
             "services (key-value storage and URL launching).\n\nlast\n"},
        // The paragraph filled is the last, and the text still ends in its one line end.
        Fill{"PlainLastParagraph", tools::TextKind::kPlain,
             "kept\n\nits [[plugin-count]]\nservices ([[plugin-services]]).\n",
             "kept\n\nits two services (key-value storage and URL launching).\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PluginTexts, RefusesATemplateThatWouldNotFollowTheManifest) {
  const tools::PluginSentence sentence = tools::pluginSentence({"sharing"});
  struct Bad {
    std::string text;
    std::size_t line;
    std::string_view reason;
  };
  for (const Bad& bad : {Bad{"its [[plugin-count]] services\n", 0, "holds no [[plugin-services]]"},
                         Bad{"its eight services ([[plugin-services]])\n", 0, "holds no [[plugin-count]]"},
                         Bad{"[[plugin-count]]\n[[plugin-services]]\n[[plugin-cuont]]\n", 3,
                             "unknown placeholder '[[plugin-cuont]]'"}}) {
    const tools::Filling filling = tools::fillTemplate(bad.text, sentence, tools::TextKind::kPlain);
    ASSERT_TRUE(std::holds_alternative<tools::TextError>(filling)) << bad.text;
    EXPECT_EQ(std::get<tools::TextError>(filling).line, bad.line) << bad.text;
    EXPECT_THAT(std::get<tools::TextError>(filling).reason, ::testing::StartsWith(std::string(bad.reason)));
  }
}

// The tool as the build runs it, on a manifest and words of its own.
class PluginTextsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("plugin_texts_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    write("manifest", "# two plug-ins\nb.two\na.one\n");
    write("a.txt", "first service\n");
    write("b.txt", "second service\n");
    write("page.1.in", ".TH X 1\nits [[plugin-count]] plug\\-ins ([[plugin-services]])\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }
  [[nodiscard]] testing::ProcessResult run(const std::string& bFile = "b.txt") const {
    return testing::runProcess(CORVALEN_PLUGIN_TEXTS, {"--manifest", path("manifest"), "--service", "a.one",
                                                       path("a.txt"), "--service", "b.two", path(bFile),
                                                       "--fill", path("page.1.in"), path("page.1")});
  }

  std::filesystem::path dir_;
};

TEST_F(PluginTextsToolTest, FillsInTheManifestsOrder) {
  const testing::ProcessResult result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(path("page.1"), "page.1"),
            ".TH X 1\nits two plug\\-ins (second service and first service)\n");
}

TEST_F(PluginTextsToolTest, NamesTheFileAndLineOfWhatIsWrong) {
  write("bad.txt", "second service\nand more\n");
  testing::ProcessResult result = run("bad.txt");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            path("bad.txt") + ":2: more than one line: the words of a service stand on one line\n");

  result = run("missing.txt");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, path("missing.txt") +
                            ": cannot read the words of the plug-in's service: No such file or directory\n");

  write("manifest", "a.one\nc.three\n");
  result = run();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, path("manifest") + ":2: unknown plug-in 'c.three'\n");
  EXPECT_FALSE(std::filesystem::exists(path("page.1")));
}

}  // namespace
}  // namespace corvalen::packaging
