// corvalen-plugin-texts: fills the texts that count and list the plug-ins from a dependency
// manifest and the words each plug-in gives its service.
//   corvalen-plugin-texts --manifest FILE [--service IDENTIFIER FILE]... [--fill TEMPLATE OUTPUT]...
// Each --service names a plug-in the manifest may list and its service.txt; each --fill a template
// (see plugin_texts.hpp) and the text made of it. A bad manifest, words file or template stops it
// with `FILE:LINE: reason` on standard error and status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/plugin_table/files.hpp"
#include "tools/plugin_table/manifest.hpp"
#include "tools/plugin_table/plugin_texts.hpp"

namespace {

namespace tools = corvalen::tools;

struct Arguments {
  std::string manifest;
  std::map<std::string, std::string, std::less<>> serviceFiles;  // identifier to its service.txt
  std::vector<std::pair<std::string, std::string>> fills;        // template, output
};

int usage() {
  std::fputs(
      "usage: corvalen-plugin-texts --manifest FILE [--service IDENTIFIER FILE]... [--fill TEMPLATE "
      "OUTPUT]...\n",
      stderr);
  return 2;
}

std::optional<Arguments> parsed(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Counts the values each option takes; any other word, including a stray value, gets 0 and
    // fails the parse.
    const int values = option == "--manifest" ? 1 : (option == "--service" || option == "--fill") ? 2 : 0;
    // Rejects an option whose values run past the end: with argc 3 and "--service a" at i 1, 1 + 2
    // >= 3, so the call is refused.
    if (values == 0 || i + values >= argc) {
      return std::nullopt;
    }
    if (option == "--manifest") {
      // A repeated --manifest replaces the earlier one, so the last wins.
      arguments.manifest = argv[i + 1];
    } else if (option == "--service") {
      // emplace leaves an existing key alone, so for a repeated identifier the first file given is
      // kept.
      arguments.serviceFiles.emplace(argv[i + 1], argv[i + 2]);
    } else {
      arguments.fills.emplace_back(argv[i + 1], argv[i + 2]);
    }
    // Skips the option's values; the loop's own increment then lands on the next option.
    i += values;
  }
  // An empty --manifest argument counts the same as none.
  if (arguments.manifest.empty()) {
    return std::nullopt;
  }
  return arguments;
}

std::optional<std::string> readOrSay(const std::string& path, const char* what) {
  // Clearing errno first means a failed read that sets no errno prints "read error" instead of a
  // stale reason left over from an earlier call.
  errno = 0;
  std::optional<std::string> text = tools::readFile(path);
  if (!text) {
    std::fprintf(stderr, "%s: cannot read the %s: %s\n", path.c_str(), what,
                 errno != 0 ? std::strerror(errno) : "read error");
  }
  return text;
}

void sayError(const std::string& path, const tools::TextError& error) {
  if (error.line == 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.reason.c_str());
  } else {
    std::fprintf(stderr, "%s:%zu: %s\n", path.c_str(), error.line, error.reason.c_str());
  }
}

// The manifest's plug-ins, in order, each by the words of its service.
std::optional<std::vector<std::string>> servicesOf(const Arguments& arguments) {
  const std::optional<std::string> text = readOrSay(arguments.manifest, "manifest");
  if (!text) {
    return std::nullopt;
  }
  // Only identifiers given with --service are passed as known to the manifest reader.
  std::set<std::string, std::less<>> known;
  for (const auto& [identifier, file] : arguments.serviceFiles) {
    known.insert(identifier);
  }
  const tools::ManifestReading reading = tools::readManifest(*text, known);
  if (const auto* error = std::get_if<tools::ManifestError>(&reading)) {
    // Manifest errors are always printed with a line number, even 0, unlike sayError.
    std::fprintf(stderr, "%s:%zu: %s\n", arguments.manifest.c_str(), error->line, error->reason.c_str());
    return std::nullopt;
  }
  std::vector<std::string> services;
  // Services keep the manifest's order, and the first unreadable or bad words file stops the whole
  // run.
  for (const tools::ManifestEntry& entry : std::get<std::vector<tools::ManifestEntry>>(reading)) {
    // The lookup dereferences without a check, so it relies on each entry's identifier being one
    // of the known set.
    const std::string& file = arguments.serviceFiles.find(entry.identifier)->second;
    const std::optional<std::string> words = readOrSay(file, "words of the plug-in's service");
    if (!words) {
      return std::nullopt;
    }
    const tools::WordsReading read = tools::readServiceWords(*words);
    if (const auto* error = std::get_if<tools::TextError>(&read)) {
      sayError(file, *error);
      return std::nullopt;
    }
    services.push_back(std::get<std::string>(read));
  }
  return services;
}

bool fill(const std::string& templatePath, const std::string& output, const tools::PluginSentence& sentence) {
  const std::optional<std::string> text = readOrSay(templatePath, "template");
  if (!text) {
    return false;
  }
  // Only the output's file name, not its directory, picks the kind of text.
  const std::string name = std::filesystem::path(output).filename().string();
  const tools::Filling filling = tools::fillTemplate(*text, sentence, tools::kindOf(name));
  if (const auto* error = std::get_if<tools::TextError>(&filling)) {
    sayError(templatePath, *error);
    return false;
  }
  // On a failed write errno is reported as left by writeIfChanged.
  if (!tools::writeIfChanged(output, std::get<std::string>(filling))) {
    std::fprintf(stderr, "%s: cannot write the text: %s\n", output.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Exit status is 2 for bad arguments, 1 for any read, parse or write failure, and 0 otherwise.
int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parsed(argc, argv);
  if (!arguments) {
    return usage();
  }
  const std::optional<std::vector<std::string>> services = servicesOf(*arguments);
  if (!services) {
    return 1;
  }
  // The sentence is built once and shared by every fill.
  const tools::PluginSentence sentence = tools::pluginSentence(*services);
  for (const auto& [templatePath, output] : arguments->fills) {
    // Fills run in the order given; the first failure stops the run, and outputs already written
    // stay.
    if (!fill(templatePath, output, sentence)) {
      return 1;
    }
  }
  return 0;
}
