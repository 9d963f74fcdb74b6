// corvalen-plugin-table: turns a dependency manifest into the source of the registration step.
//   corvalen-plugin-table --manifest FILE --output FILE [--header FILE] [--known IDENTIFIER]...
// --header names the one header that declares the plug-ins, in place of each plug-in's own.
// A bad manifest stops it with `FILE:LINE: reason` on standard error and status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/plugin_table/manifest.hpp"
#include "tools/plugin_table/table_source.hpp"

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return text.str();
}

// Leaves an output that is already up to date untouched, so that what depends on it is not rebuilt.
bool writeIfChanged(const std::string& path, const std::string& text) {
  if (readFile(path) == text) {
    return true;
  }
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  return !error;
}

int usage() {
  std::fputs(
      "usage: corvalen-plugin-table --manifest FILE --output FILE [--header FILE] [--known "
      "IDENTIFIER]...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest;
  std::string output;
  std::string header;
  std::set<std::string, std::less<>> known;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 == argc) {
      return usage();
    }
    const char* value = argv[++i];
    if (option == "--manifest") {
      manifest = value;
    } else if (option == "--output") {
      output = value;
    } else if (option == "--header") {
      header = value;
    } else if (option == "--known") {
      known.emplace(value);
    } else {
      return usage();
    }
  }
  if (manifest.empty() || output.empty()) {
    return usage();
  }

  errno = 0;
  const std::optional<std::string> text = readFile(manifest);
  if (!text) {
    std::fprintf(stderr, "%s: cannot read the manifest: %s\n", manifest.c_str(),
                 errno != 0 ? std::strerror(errno) : "read error");
    return 1;
  }
  const corvalen::tools::ManifestReading reading = corvalen::tools::readManifest(*text, known);
  if (const auto* error = std::get_if<corvalen::tools::ManifestError>(&reading)) {
    std::fprintf(stderr, "%s:%zu: %s\n", manifest.c_str(), error->line, error->reason.c_str());
    return 1;
  }
  const auto& entries = std::get<std::vector<corvalen::tools::ManifestEntry>>(reading);
  const std::string name = std::filesystem::path(manifest).filename().string();
  if (!writeIfChanged(output, corvalen::tools::tableSource(entries, name, header))) {
    std::fprintf(stderr, "%s: cannot write the registration table\n", output.c_str());
    return 1;
  }
  return 0;
}
