/*
 * Reads a whole file into a string, and writes a file only when its text differs, by writing a
 * sibling `.partial` file and renaming it over the target.
 */
#include "tools/plugin_table/files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvalen::tools {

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

bool writeIfChanged(const std::string& path, const std::string& text) {
  // An unreadable or missing target compares unequal to the text, so it is written.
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

}  // namespace corvalen::tools
