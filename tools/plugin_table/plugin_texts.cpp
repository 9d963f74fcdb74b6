/*
 * Builds the sentence the user-facing texts say about the plug-ins and fills it into templates.
 * readServiceWords checks a service's words, and pluginSentence turns the service list into a
 * count word and an 'a, b and c' list. kindOf picks how an output is written from its name.
 * fillTemplate checks the placeholders, then substitutes them, refilling plain-text paragraphs to
 * kPlainWidth columns.
 */
#include "tools/plugin_table/plugin_texts.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "tools/plugin_table/manifest.hpp"

namespace corvalen::tools {
namespace {

constexpr std::size_t kPlainWidth = 72;

constexpr bool isWordCharacter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Requires words of isWordCharacter joined by single spaces, so a leading, trailing or doubled
// space fails, and so does an empty text.
bool areWords(std::string_view words) noexcept {
  bool wordStart = true;
  for (const char c : words) {
    if (c == ' ') {
      if (wordStart) {
        return false;
      }
      wordStart = true;
    } else if (isWordCharacter(c)) {
      wordStart = false;
    } else {
      return false;
    }
  }
  return !wordStart;
}

std::string escaped(std::string_view words, TextKind kind) {
  std::string out;
  for (const char c : words) {
    if (c == '-' && kind == TextKind::kManualPage) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The first `[[...]]` that is no placeholder, with its line, if any.
std::optional<TextError> unknownPlaceholder(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
    } else if (text.substr(i, 2) == "[[") {
      const std::string_view rest = text.substr(i);
      // Only the two known placeholders pass. For anything else, the quoted text runs up to its
      // closing ]], or is just '[[' when no closing ]] follows.
      if (!rest.starts_with(kCountPlaceholder) && !rest.starts_with(kServicesPlaceholder)) {
        const std::size_t end = rest.find("]]");
        const std::string_view found = rest.substr(0, end == std::string_view::npos ? 2 : end + 2);
        return TextError{line, "unknown placeholder " + quotedForAnError(found) + ": " +
                                   std::string(kCountPlaceholder) + " and " +
                                   std::string(kServicesPlaceholder) + " are filled"};
      }
      ++i;
    }
  }
  return std::nullopt;
}

// A plain text's paragraph as lines of at most kPlainWidth columns (a longer word stands alone).
std::string refilled(std::string_view paragraph) {
  std::string out;
  std::size_t column = 0;
  std::size_t at = 0;
  while (at < paragraph.size()) {
    const std::size_t start = paragraph.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(paragraph.find_first_of(" \t\n", start), paragraph.size());
    const std::string_view word = paragraph.substr(start, end - start);
    // At column 70, a two-letter word needs 70+1+2=73 columns, which is more than 72, so it starts
    // a new line. A word longer than 72 stands alone, because a break only happens when column >
    // 0.
    if (column > 0 && column + 1 + word.size() > kPlainWidth) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at = end;
  }
  return out;
}

// Fills each paragraph (lines up to a blank one) that holds a placeholder, keeping the others'
// lines as the template has them.
std::string filledPlain(std::string_view text, const PluginSentence& sentence) {
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find("\n\n");
    end = end == std::string_view::npos ? text.size() : end;
    std::string paragraph(text.substr(0, end));
    const bool hasPlaceholder = paragraph.find("[[") != std::string::npos;
    replaceAll(paragraph, kCountPlaceholder, sentence.count);
    replaceAll(paragraph, kServicesPlaceholder, sentence.services);
    // Refilling drops the paragraph's trailing newline along with its other whitespace, so that
    // newline is added back.
    const bool endsLine = !paragraph.empty() && paragraph.back() == '\n';
    out += hasPlaceholder ? refilled(paragraph) + (endsLine ? "\n" : "") : paragraph;
    // Copies the newlines, at most two, that ended the paragraph; at the text's end there are
    // none.
    const std::size_t separator = std::min(text.size() - end, std::size_t{2});
    out += text.substr(end, separator);
    text.remove_prefix(end + separator);
  }
  return out;
}

}  // namespace

WordsReading readServiceWords(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (const std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    return TextError{2, "more than one line: the words of a service stand on one line"};
  }
  if (!areWords(text)) {
    return TextError{1, "the words " + quotedForAnError(text) +
                            " are not words of letters, digits and hyphens, one space between them"};
  }
  return std::string(text);
}

std::string countWord(std::size_t count) {
  constexpr std::array<std::string_view, 21> kWords = {
      "no",       "one",     "two",     "three",     "four",     "five",     "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  // kWords covers 0 to 20, so 20 reads 'twenty' and 21 reads '21'.
  return count < kWords.size() ? std::string(kWords.at(count)) : std::to_string(count);
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // For example, {a, b, c} gives 'a, b and c'; a single item stands alone, and an empty list
    // gives an empty text.
    out += i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ");
    out += items[i];
  }
  return out;
}

PluginSentence pluginSentence(const std::vector<std::string>& services) {
  return {countWord(services.size()), listed(services)};
}

TextKind kindOf(std::string_view outputName) {
  if (outputName.ends_with(".xml")) {
    return TextKind::kXml;
  }
  // A one-digit suffix from 1 to 9 marks a manual section, so 'tool.1' is a manual page, while
  // 'tool.10' and 'notes.txt' are plain.
  const std::size_t dot = outputName.rfind('.');
  const std::string_view suffix = dot == std::string_view::npos ? "" : outputName.substr(dot + 1);
  const bool isManualSection = suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9';
  return isManualSection ? TextKind::kManualPage : TextKind::kPlain;
}

Filling fillTemplate(std::string_view text, const PluginSentence& sentence, TextKind kind) {
  for (const std::string_view placeholder : {kCountPlaceholder, kServicesPlaceholder}) {
    if (text.find(placeholder) == std::string_view::npos) {
      return TextError{0, "holds no " + std::string(placeholder) + ", so it would not follow the manifest"};
    }
  }
  if (const std::optional<TextError> error = unknownPlaceholder(text)) {
    return *error;
  }
  // Escaping happens before filling, so a manual page gets '\-' for each hyphen in the words,
  // while plain and XML outputs keep hyphens as they are.
  const PluginSentence written{escaped(sentence.count, kind), escaped(sentence.services, kind)};
  if (kind == TextKind::kPlain) {
    return filledPlain(text, written);
  }
  std::string out(text);
  replaceAll(out, kCountPlaceholder, written.count);
  replaceAll(out, kServicesPlaceholder, written.services);
  return out;
}

}  // namespace corvalen::tools
