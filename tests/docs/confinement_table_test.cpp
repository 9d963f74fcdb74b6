// docs/confinement.md's table of refused calls, held to the filter's own
// (host/confinement/system_call_table.hpp): each call with when it is refused, its error and where
// the rule holds, and the ioctl commands named, so that a change to either fails here until the
// other follows it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/confinement/system_call_table.hpp"

namespace corvalen::docs {
namespace {

using host::filter_table::Where;

constexpr std::string_view kHeader = "| refused | calls | when | error | where | why |";

// What a row says of a call: when it is refused, its error.
using Rule = std::pair<std::string, std::string>;
// A call's rules by its name and where each holds.
using Rules = std::map<std::pair<std::string, std::string>, Rule>;

std::string whereWords(Where where) {
  return where == Where::kEveryKernel ? "every kernel" : "without Landlock";
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  return first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
}

// A row's cells, split at each | that is not escaped.
std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t at = 1; at < row.size(); ++at) {
    if (row[at] == '\\' && at + 1 < row.size() && row[at + 1] == '|') {
      cell += '|';
      ++at;
    } else if (row[at] == '|') {
      cells.push_back(trimmed(cell));
      cell.clear();
    } else {
      cell += row[at];
    }
  }
  return cells;
}

// The words in backquotes in `text` that `pattern` matches.
std::vector<std::string> quoted(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> words;
  static const std::regex kQuoted("`([^`]+)`");
  for (auto match = std::sregex_iterator(text.begin(), text.end(), kQuoted); match != std::sregex_iterator();
       ++match) {
    const std::string word = (*match)[1].str();
    if (std::regex_match(word, pattern)) {
      words.push_back(word);
    }
  }
  return words;
}

// The table's rows, from the line after its header to the first line that is not a row.
std::vector<std::vector<std::string>> tableRows() {
  std::ifstream in(std::filesystem::path(CORVALEN_SOURCE_DIR) / "docs/confinement.md");
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == kHeader) {
      inTable = true;
    } else if (inTable && line.rfind("| ---", 0) == 0) {
      continue;
    } else if (inTable && line.rfind('|', 0) == 0) {
      rows.push_back(cellsOf(line));
    } else if (inTable) {
      break;
    }
  }
  return rows;
}

struct Documented {
  Rules rules;
  std::set<std::string> commands;
};

// What the docs' table says: each call's rules, and the ioctl commands its rows name.
Documented documented() {
  Documented table;
  static const std::regex kCall("[a-z_0-9]+");
  static const std::regex kCommand("[A-Z][A-Z0-9_]*\\*?|'.'|0x[0-9a-f]+");
  for (const std::vector<std::string>& cells : tableRows()) {
    EXPECT_EQ(cells.size(), 6U) << "a row of six cells: " << cells.front();
    if (cells.size() != 6) {
      continue;
    }
    const std::string& when = cells[2];
    const std::size_t colon = when.find(':');
    const std::string check = colon == std::string::npos ? when : when.substr(0, colon);
    if (colon != std::string::npos) {
      for (const std::string& command : quoted(when.substr(colon), kCommand)) {
        table.commands.insert(command);
      }
    }
    // The calls are those named before any note in brackets.
    const std::string calls = cells[1].substr(0, cells[1].find('('));
    for (const std::string& call : quoted(calls, kCall)) {
      const auto key = std::pair{call, cells[4]};
      const Rule rule{trimmed(check), cells[3]};
      const auto [at, added] = table.rules.emplace(key, rule);
      EXPECT_TRUE(added || at->second == rule)
          << "'" << call << "' " << cells[4] << " has two rules in the docs: '" << at->second.first << "', "
          << at->second.second << " and '" << rule.first << "', " << rule.second;
    }
  }
  return table;
}

// The filter's own table, as the docs' rows would give it.
Rules built() {
  Rules rules;
  for (const host::filter_table::CallRule& call : host::filter_table::kCallRules) {
    const char* error = ::strerrorname_np(call.error);
    rules[{call.name, whereWords(call.where)}] = {host::filter_table::checkWords(call.check),
                                                  error != nullptr ? error : ""};
  }
  return rules;
}

std::set<std::string> builtCommands() {
  std::set<std::string> commands;
  const auto add = [&](const char* names) {
    std::istringstream words(names);
    for (std::string word; words >> word;) {
      commands.insert(word);
    }
  };
  for (const auto& commands_ : host::filter_table::kTerminalCommands) {
    add(commands_.names);
  }
  for (const auto& type : host::filter_table::kFileSystemTypes) {
    add(type.name);
  }
  for (const auto& read : host::filter_table::kFileSystemReads) {
    add(read.names);
  }
  add(host::filter_table::kSendBreak.names);
  add(host::filter_table::kFlush.names);
  return commands;
}

TEST(ConfinementTable, GivesEachCallAsTheFilterRefusesIt) {
  const Documented docs = documented();
  const Rules filter = built();
  for (const auto& [key, rule] : filter) {
    const auto found = docs.rules.find(key);
    if (found == docs.rules.end()) {
      ADD_FAILURE() << "docs/confinement.md has no row for '" << key.first << "' " << key.second << ": '"
                    << rule.first << "', " << rule.second;
    } else {
      EXPECT_EQ(found->second, rule) << "'" << key.first << "' " << key.second
                                     << ": the docs' when and error against the filter's";
    }
  }
  for (const auto& [key, rule] : docs.rules) {
    EXPECT_TRUE(filter.contains(key)) << "docs/confinement.md refuses '" << key.first << "' " << key.second
                                      << ", which the filter does not";
  }
}

TEST(ConfinementTable, NamesTheIoctlCommandsTheFilterNames) {
  const std::set<std::string> docs = documented().commands;
  const std::set<std::string> filter = builtCommands();
  for (const std::string& command : filter) {
    EXPECT_TRUE(docs.contains(command)) << "docs/confinement.md does not name " << command;
  }
  for (const std::string& command : docs) {
    EXPECT_TRUE(filter.contains(command))
        << "docs/confinement.md names " << command << ", which the filter does not";
  }
}

}  // namespace
}  // namespace corvalen::docs
