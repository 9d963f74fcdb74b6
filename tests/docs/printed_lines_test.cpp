// Every line the host can print is quoted in docs/run.md and in the manual page's DIAGNOSTICS, and
// neither quotes a line the host no longer prints. host/texts/line_forms.hpp gives each line's
// form; the lines the code words, for every failure and with both origins, must each have one, and
// each form must be a line the code words.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/command_line.hpp"
#include "host/texts/line_forms.hpp"
#include "host/texts/refusals.hpp"
#include "host/texts/version.hpp"
#include "tests/docs/texts.hpp"
#include "tests/host/fixtures/crashing.hpp"
#include "tests/support/process.hpp"

namespace corvalen::docs {
namespace {

using host::LoadFailure;
using host::LoadFailureKind;
using host::line_forms::kLines;
using host::line_forms::LineForm;
using host::line_forms::Stream;
using integrity::LayoutDefect;
using integrity::LayoutProblem;
namespace refusals = host::refusals;

constexpr std::string_view kPrefix = "corvalen: ";
constexpr std::string_view kAdviceTail = "; reinstall corvalen or rebuild it";

// What a placeholder matches: the part a line has there, or what a text writes in its stead (PATH,
// N, <reason>, an italic word of the manual page, or an ellipsis).
std::string placeholderPattern(std::string_view name) {
  const std::string standIn = R"(<[^>]+>|\.\.\.|…|[A-Za-z]+)";
  std::string part = ".+?";
  if (name == "path" || name == "module" || name == "program" || name == "argument") {
    part = "[^']*";
  } else if (name == "file") {
    part = "[^']+?";  // a path as the loader writes it: blanks and all (a clone under `my projects/`)
  } else if (name == "error") {
    part = "[A-Z][^:;()]*";
  } else if (name == "number") {
    part = "[0-9]+";
  } else if (name == "hex") {
    part = "[0-9a-f]+";
  } else if (name == "version") {
    part = R"([0-9]+(?:\.[0-9]+)*)";
  }
  return "(?:" + part + "|" + standIn + ")";
}

std::regex patternOf(std::string_view form) {
  std::string pattern;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (c == '<') {
      const std::size_t end = form.find('>', i);
      pattern += placeholderPattern(form.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '[') {
      pattern += "(?:";
    } else if (c == ']') {
      pattern += ")?";
    } else {
      if (std::string_view(R"(\^$.|?*+(){}[])").find(c) != std::string_view::npos) {
        pattern += '\\';
      }
      pattern += c;
    }
  }
  return std::regex(pattern);
}

// Each form's pattern, made once: std::regex is slow to build.
const std::regex& patternOfForm(std::string_view form) {
  static std::vector<std::pair<std::string, std::regex>> made;
  for (const auto& [known, pattern] : made) {
    if (known == form) {
      return pattern;
    }
  }
  made.emplace_back(std::string(form), patternOf(form));
  return made.back().second;
}

// A form as the manual page's DIAGNOSTICS quote it: without the prefix every line of standard
// error starts with.
std::string_view withoutPrefix(std::string_view form) {
  return form.starts_with(kPrefix) ? form.substr(kPrefix.size()) : form;
}

// `quote` without the advice to reinstall at its end, where it has it.
std::string beforeTheAdvice(const std::string& quote) {
  return quote.ends_with(kAdviceTail) ? quote.substr(0, quote.size() - kAdviceTail.size()) : quote;
}

// Whether a quote is a line of `form`; a line that is printed only with the advice to reinstall is
// quoted with it.
bool matchesAny(const std::vector<std::string>& quotes, std::string_view form) {
  const std::regex& pattern = patternOfForm(form);
  return std::ranges::any_of(quotes, [&](const std::string& quote) {
    return std::regex_match(quote, pattern) || std::regex_match(beforeTheAdvice(quote), pattern);
  });
}

// The forms `line` has. A line that ends with the advice to reinstall has the advice's form, and
// the line before the advice must have one of its own.
std::vector<std::string_view> formsOf(const std::string& line) {
  std::vector<std::string_view> found;
  std::string_view advice;
  for (const LineForm& entry : kLines) {
    if (entry.form.ends_with(kAdviceTail)) {
      advice = entry.form;
    } else if (std::regex_match(beforeTheAdvice(line), patternOfForm(entry.form))) {
      found.push_back(entry.form);
    }
  }
  if (line.ends_with(kAdviceTail) && std::regex_match(line, patternOfForm(advice))) {
    found.push_back(advice);
  }
  return found;
}

std::string lineOf(const host::Refusal& refusal) {
  return std::string(kPrefix) + refusal.line;
}

// Every line the code words, with sample values where a part varies.
std::vector<std::string> linesTheCodeWords() {
  std::vector<std::string> lines;
  const std::vector<std::vector<const char*>> commandLines = {
      {"--bogus"}, {"stray"}, {"--module"}, {"--module="}, {"--module", "a", "--module=b"}, {"--", "x"}};
  for (const auto& arguments : commandLines) {
    const auto outcome = host::parseCommandLine(arguments);
    if (const auto* refusal = host::refusalOf(outcome)) {
      lines.push_back(lineOf(*refusal));
    }
  }
  lines.push_back(lineOf(refusals::writeError(ENOSPC)));
  lines.push_back(lineOf(refusals::runningProgramUnknown(ENOENT)));
  lines.push_back(
      lineOf(refusals::bundledModuleMissing("/opt/lib/corvalen/libcorvalen_app.so", "/opt/bin/corvalen")));

  std::vector<LoadFailure> failures;
  for (int kind = 0; kind <= static_cast<int>(LoadFailureKind::kNoMainRoutine); ++kind) {
    const auto what = static_cast<LoadFailureKind>(kind);
    if (what == LoadFailureKind::kBadLayout || what == LoadFailureKind::kWrongAbiVersion) {
      continue;
    }
    const bool fromTheLoader =
        what == LoadFailureKind::kLoaderRefused || what == LoadFailureKind::kNotAModule;
    const bool aboutTheCopy = what == LoadFailureKind::kProcNotMounted ||
                              what == LoadFailureKind::kProcUnreachable ||
                              what == LoadFailureKind::kProcNotOurs;
    const std::string detail = fromTheLoader  ? "/proc/7/fd/3: undefined symbol: corvalen_module"
                               : aboutTheCopy ? "/proc/7/fd/3"
                                              : "std::runtime_error: bad";
    failures.emplace_back(what, detail, what == LoadFailureKind::kReadError ? 0 : ENOENT);
  }
  failures.emplace_back(LoadFailureKind::kReadError, EIO);
  failures.push_back(LoadFailure::wrongAbiVersion(7));
  const auto layout = [&](LayoutDefect defect, std::uint64_t value, int error = 0) {
    LayoutProblem problem{defect, value, 64, 56, 100, true, false, error};
    failures.emplace_back(problem);
  };
  for (int defect = 0; defect <= static_cast<int>(LayoutDefect::kSegmentOutside); ++defect) {
    layout(static_cast<LayoutDefect>(defect), 3, EIO);
  }
  layout(LayoutDefect::kUnreadable, 0);
  layout(LayoutDefect::kForeignMachine, EM_AARCH64);
  layout(LayoutDefect::kForeignMachine, 9999);
  failures.emplace_back(LayoutProblem{LayoutDefect::kForeignMachine, EM_PPC, 0, 0, 0, false, true, 0});
  layout(LayoutDefect::kNotSharedObject, ET_REL);
  layout(LayoutDefect::kNotSharedObject, ET_EXEC);
  for (const LoadFailure& failure : failures) {
    for (const auto origin : {refusals::Origin::kNamed, refusals::Origin::kBundled}) {
      lines.push_back(lineOf(refusals::loadRefusal(failure, "/tmp/my module.so", origin)));
    }
  }

  // The lines that end a run, from the pieces the host prints them with.
  const std::string prefix(refusals::kPrefix);
  const std::string loading = prefix + std::string(refusals::kCannotLoadModule) +
                              refusals::quoted("/tmp/m.so") + std::string(refusals::kRaisedWhileLoaded);
  const std::string stopped = prefix + std::string(refusals::kStoppedByError);
  for (const std::string& start : {loading, stopped}) {
    lines.push_back(start + "std::runtime_error: bad");
    lines.push_back(start + "fixture::UnreadableError: " + std::string(refusals::kTextUnreadable));
    lines.push_back(start + std::string(refusals::kTerminatedWithoutError));
  }
  lines.push_back(prefix + std::string(refusals::kMainStillWaiting));
  for (const host::RunStep step : {host::RunStep::kStarting, host::RunStep::kMain, host::RunStep::kEnding}) {
    const std::string start =
        prefix + std::string(refusals::kCrashed) + std::string(refusals::crashStepWords(step)) + ": " +
        std::string(refusals::crashSignalWords(SIGSEGV)) + std::string(refusals::kCrashedAt);
    const std::string inObject =
        start + refusals::quoted("libcorvalen_app.so") + std::string(refusals::kCrashOffset) + "1a2b";
    lines.push_back(inObject + std::string(refusals::kCrashBuildId) + "3f09" +
                    std::string(refusals::kCrashBuildIdEnd) + std::string(refusals::kCrashAccessing) + "0");
    lines.push_back(inObject);
    lines.push_back(start + std::string(refusals::kCrashAddress) + "10" +
                    std::string(refusals::kCrashAccessing) + "0");
  }
  lines.emplace_back(host::kVersionLine);
  lines.push_back(host::confinementOffered(4, true));
  lines.push_back(host::confinementOffered(0, false));
  return lines;
}

TEST(PrintedLines, EachLineTheCodeWordsHasAForm) {
  for (const std::string& line : linesTheCodeWords()) {
    const std::vector<std::string_view> forms = formsOf(line);
    const bool advised = line.ends_with(kAdviceTail);
    EXPECT_GE(forms.size(), advised ? 2U : 1U) << "'" << line << "' has no form in host/texts/line_forms.hpp"
                                               << (advised ? " (before its advice to reinstall)" : "");
  }
}

TEST(PrintedLines, EachFormIsALineTheCodeWords) {
  const std::vector<std::string> lines = linesTheCodeWords();
  for (const LineForm& entry : kLines) {
    bool worded = false;
    for (const std::string& line : lines) {
      for (const std::string_view form : formsOf(line)) {
        worded = worded || form == entry.form;
      }
    }
    EXPECT_TRUE(worded) << "host/texts/line_forms.hpp: '" << entry.form << "' is no line the code words";
  }
}

void expectOneLineWithAForm(std::string printed, std::string_view after) {
  if (!printed.ends_with('\n') || printed.find('\n') != printed.size() - 1) {
    ADD_FAILURE() << "corvalen " << after << " printed '" << printed << "', not one line";
    return;
  }
  printed.pop_back();
  EXPECT_FALSE(formsOf(printed).empty()) << "corvalen printed '" << printed << "', which has no form in "
                                         << "host/texts/line_forms.hpp";
}

// The lines as the built program prints them, run as a user runs it: each has a form, which
// also holds the crash line that a signal handler puts together to its form.
TEST(PrintedLines, TheProgramsOwnLinesHaveTheirForms) {
  const auto module = [](const char* name) { return std::string(CORVALEN_FIXTURE_DIR) + "/" + name + ".so"; };
  const std::string empty =
      (std::filesystem::temp_directory_path() / ("empty module " + std::to_string(::getpid()))).string();
  std::ofstream(empty).close();
  struct Run {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const std::string crash = std::string(testing::crashing::kCrashVariable) + "=";
  const std::string place = std::string(testing::crashing::kPlaceVariable) + "=";
  std::vector<Run> runs = {
      {{"--bogus"}, {}},
      {{"--module="}, {}},
      {{"--module", "a", "--module", "b"}, {}},
      {{"--module", "/nonexistent/module.so"}, {}},
      {{"--module", "/"}, {}},
      {{"--module", empty}, {}},
      {{"--module", CORVALEN_HOST}, {}},
      {{"--module", module("unstamped")}, {}},
      {{"--module", module("wrong_abi")}, {}},
      {{"--module", module("no_entry")}, {}},
      {{"--module", module("suspended_main")}, {}},
      {{"--module", module("terminating_main")}, {}},
  };
  // A sanitizer's own handler reports a bad access in its stead.
#ifndef CORVALEN_SANITIZED
  for (const std::string_view how :
       {testing::crashing::kNullWrite, testing::crashing::kJumpToNowhere, testing::crashing::kAbort}) {
    runs.push_back({{"--module", module("crashing")}, {crash + std::string(how), place + "main"}});
  }
#endif
  for (const Run& run : runs) {
    const testing::ProcessResult result =
        testing::runProcess(CORVALEN_HOST, run.arguments, testing::ProcessOptions{{}, run.environment});
    expectOneLineWithAForm(result.err, run.arguments.back());
  }
  std::filesystem::remove(empty);
  // --version: the version, then what the kernel gives the confinement.
  const std::string version = testing::runProcess(CORVALEN_HOST, {"--version"}).out;
  const std::size_t firstEnd = version.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << "corvalen --version printed '" << version << "'";
  expectOneLineWithAForm(version.substr(0, firstEnd + 1), "--version");
  expectOneLineWithAForm(version.substr(firstEnd + 1), "--version");
}

TEST(PrintedLines, RunMdQuotesEachLineAndNoOther) {
  const std::string text = readSource("docs/run.md");
  const std::vector<std::string> quotes = quotedSpans(text);
  for (const LineForm& entry : kLines) {
    EXPECT_TRUE(matchesAny(quotes, entry.form))
        << "docs/run.md quotes no line of the form '" << entry.form << "'";
  }
  for (const std::string& quote : quotes) {
    if (!quote.starts_with(kPrefix)) {
      continue;
    }
    bool known = false;
    for (const LineForm& entry : kLines) {
      known = known || std::regex_match(quote, patternOfForm(entry.form));
    }
    EXPECT_TRUE(known) << "docs/run.md quotes '" << quote << "', which the host does not print "
                       << "(no form of host/texts/line_forms.hpp)";
  }
}

TEST(PrintedLines, TheManualPageListsEachLineAndNoOther) {
  const std::string page = readManualPage();
  const std::vector<std::string> tags = manualPageTags(page, "DIAGNOSTICS");
  ASSERT_FALSE(tags.empty()) << "the manual page has no DIAGNOSTICS with a list of lines";
  const std::vector<std::string> displays = manualPageDisplays(page);
  for (const LineForm& entry : kLines) {
    if (entry.stream == Stream::kError) {
      EXPECT_TRUE(matchesAny(tags, withoutPrefix(entry.form)))
          << "the manual page's DIAGNOSTICS list no line of the form '" << withoutPrefix(entry.form) << "'";
    } else {
      EXPECT_TRUE(matchesAny(displays, entry.form))
          << "the manual page nowhere shows, as it is printed, the line '" << entry.form << "'";
    }
  }
  for (const std::string& tag : tags) {
    bool known = false;
    for (const LineForm& entry : kLines) {
      known = known || std::regex_match(tag, patternOfForm(withoutPrefix(entry.form)));
    }
    EXPECT_TRUE(known) << "the manual page's DIAGNOSTICS list '" << tag << "', which the host does not print "
                       << "(no form of host/texts/line_forms.hpp)";
  }
}

// The crash line's step and signal are words of their own: each is named where the line is.
TEST(PrintedLines, TheCrashLinesStepsAndSignalsAreNamed) {
  const std::string runMd = markdownProse(readSource("docs/run.md"));
  const std::string page = manualPageProse(readManualPage(), "DIAGNOSTICS");
  std::vector<std::string_view> words;
  for (int step = 0; step <= static_cast<int>(host::RunStep::kEnding); ++step) {
    words.push_back(refusals::crashStepWords(static_cast<host::RunStep>(step)));
  }
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    words.push_back(refusals::crashSignalWords(signal));
  }
  for (const std::string_view word : words) {
    EXPECT_NE(runMd.find(word), std::string::npos)
        << "docs/run.md does not name the crash line's '" << word << "'";
    EXPECT_NE(page.find(word), std::string::npos)
        << "the manual page's DIAGNOSTICS do not name the crash line's '" << word << "'";
  }
}

}  // namespace
}  // namespace corvalen::docs
