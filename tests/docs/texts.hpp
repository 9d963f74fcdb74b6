#pragma once

// The hand-written texts and the built manual page, read as a reader sees them: their words, with
// the markup of Markdown and of the manual page's source taken out and every run of blanks one
// space.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::docs {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A text of the source tree, by its path from the tree's top.
inline std::string readSource(const std::filesystem::path& relative) {
  return readFile(std::filesystem::path(CORVALEN_SOURCE_DIR) / relative);
}

// The manual page as the build fills it.
inline std::string readManualPage() {
  return readFile(std::filesystem::path(CORVALEN_FILLED_TEXTS_DIR) / "corvalen.1");
}

// `text` with each run of blanks and line ends one space, and none at either end.
inline std::string collapsed(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

// What Markdown shows between backticks, each span collapsed: the lines and names it quotes.
inline std::vector<std::string> quotedSpans(std::string_view markdown) {
  std::vector<std::string> spans;
  for (std::size_t open = markdown.find('`'); open != std::string_view::npos;) {
    const std::size_t close = markdown.find('`', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    spans.push_back(collapsed(markdown.substr(open + 1, close - open - 1)));
    open = markdown.find('`', close + 1);
  }
  return spans;
}

// Markdown's words without its code marks and emphasis.
inline std::string markdownProse(std::string_view markdown) {
  std::string out;
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '`' || (markdown[i] == '*' && i + 1 < markdown.size() && markdown[i + 1] == '*')) {
      if (markdown[i] == '*') {
        ++i;
      }
      continue;
    }
    out += markdown[i];
  }
  return collapsed(out);
}

// The manual page's escapes as the reader sees them: `\-` a hyphen, `\(lq` and `\(rq` quotes,
// `\e` a backslash, font changes and `\&` nothing.
inline std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == '-' || next == 'e') {
      out += next == '-' ? '-' : '\\';
    } else if (next == 'f' && i + 1 < text.size()) {
      ++i;
    } else if (next == '(' && i + 2 < text.size()) {
      const std::string_view name = text.substr(i + 1, 2);
      out += name == "lq" || name == "rq" ? "\"" : name == "em" ? "--" : "";
      i += 2;
    } else if (next == ' ') {
      out += ' ';
    }
  }
  return out;
}

// One line of the manual page's source as text: a font request (`.B`, `.BI`, `.RB`, ...) gives
// its arguments, joined by a space for `.B` and `.I` and run together for those that alternate
// fonts; another request gives nothing; a line of text gives itself.
inline std::string manualPageLine(std::string_view line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) {
    return unescaped(line);
  }
  const std::size_t nameEnd = std::min(line.find(' '), line.size());
  const std::string_view request = line.substr(1, nameEnd - 1);
  const bool single = request == "B" || request == "I";
  const bool alternating = request.size() == 2 &&
                           std::string_view("BIR").find(request[0]) != std::string_view::npos &&
                           std::string_view("BIR").find(request[1]) != std::string_view::npos;
  if (!single && !alternating) {
    return {};
  }
  std::vector<std::string> arguments;
  std::string_view rest = line.substr(nameEnd);
  while (!rest.empty()) {
    if (rest[0] == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    std::string argument;
    if (rest[0] == '"') {
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
          argument += '"';
          ++i;
        } else if (rest[i] == '"') {
          break;
        } else {
          argument += rest[i];
        }
      }
      rest.remove_prefix(std::min(i + 1, rest.size()));
    } else {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      argument = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    arguments.push_back(std::move(argument));
  }
  std::string out;
  for (const std::string& argument : arguments) {
    if (single && !out.empty()) {
      out += ' ';
    }
    out += argument;
  }
  return unescaped(out);
}

inline std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The manual page's words, or those of its section `section` (as `.SH` names it) alone.
inline std::string manualPageProse(std::string_view page, std::string_view section = {}) {
  std::string out;
  bool inSection = section.empty();
  for (const std::string_view line : linesOf(page)) {
    if (line.starts_with(".SH ")) {
      inSection = section.empty() || line.substr(4) == section;
      continue;
    }
    if (inSection) {
      out += manualPageLine(line);
      out += ' ';
    }
  }
  return collapsed(out);
}

// The tags of the manual page's section `section`: the line after each `.TP` or `.TQ`, as text.
inline std::vector<std::string> manualPageTags(std::string_view page, std::string_view section) {
  std::vector<std::string> tags;
  bool inSection = false;
  bool tagNext = false;
  for (const std::string_view line : linesOf(page)) {
    if (line.starts_with(".SH ")) {
      inSection = line.substr(4) == section;
    } else if (inSection && tagNext) {
      tags.push_back(collapsed(manualPageLine(line)));
    }
    tagNext = inSection && (line == ".TP" || line == ".TQ");
  }
  return tags;
}

// The lines the manual page shows as they are (between `.nf` and `.fi`), as text.
inline std::vector<std::string> manualPageDisplays(std::string_view page) {
  std::vector<std::string> lines;
  bool shown = false;
  for (const std::string_view line : linesOf(page)) {
    if (line == ".nf" || line == ".fi") {
      shown = line == ".nf";
    } else if (shown) {
      lines.push_back(collapsed(manualPageLine(line)));
    }
  }
  return lines;
}

}  // namespace corvalen::docs
