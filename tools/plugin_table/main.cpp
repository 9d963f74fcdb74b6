// corvalen-plugin-table: turns a dependency manifest into the source of the registration step.
//   corvalen-plugin-table --manifest FILE --output FILE [--header FILE] [--known IDENTIFIER]...
// --header names the one header that declares the plug-ins, in place of each plug-in's own.
// A bad manifest stops it with `FILE:LINE: reason` on standard error and status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/plugin_table/files.hpp"
#include "tools/plugin_table/manifest.hpp"
#include "tools/plugin_table/table_source.hpp"

namespace {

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
  const std::optional<std::string> text = corvalen::tools::readFile(manifest);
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
  if (!corvalen::tools::writeIfChanged(output, corvalen::tools::tableSource(entries, name, header))) {
    std::fprintf(stderr, "%s: cannot write the registration table\n", output.c_str());
    return 1;
  }
  return 0;
}
