// Fuzzes the manifest reader of the registration table generator: any text gives either a table
// of known, distinct plug-ins in line order, or one error line that names a line of the text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "tools/plugin_table/manifest.hpp"
#include "tools/plugin_table/table_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string, std::less<>> known = {"files.pick", "files.select", "paths",
                                                           "url.launch"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reading = corvalen::tools::readManifest(text, known);

  std::size_t lines = 1;
  for (const char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  if (const auto* error = std::get_if<corvalen::tools::ManifestError>(&reading)) {
    for (const char c : error->reason) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        __builtin_trap();
      }
    }
    if (error->line == 0 || error->line > lines || error->reason.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  const auto& entries = std::get<std::vector<corvalen::tools::ManifestEntry>>(reading);
  std::set<std::string> seen;
  std::size_t previous = 0;
  for (const auto& entry : entries) {
    if (!known.contains(entry.identifier) || !seen.insert(entry.identifier).second ||
        entry.line <= previous) {
      __builtin_trap();
    }
    previous = entry.line;
  }
  if (corvalen::tools::tableSource(entries, "corvalen.manifest").empty()) {
    __builtin_trap();
  }
  return 0;
}
