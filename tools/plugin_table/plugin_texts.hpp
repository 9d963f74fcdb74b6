#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvalen::tools {

// The texts that tell the user about the plug-ins (the manual page, the AppStream metadata, the
// package description, and the README and docs/ by hand) say how many there are and list their
// services, in the manifest's order: "eight platform plug-ins (file picking, ... and URL
// launching)". Each plug-in words its service once, in the one line of its folder's service.txt.

struct TextError {
  std::size_t line = 0;  // 0 when the error is the whole text's
  std::string reason;
};

// The words of a service.txt: one line of words made of letters, digits and hyphens, one space
// between them ("URL launching"), with its line end.
using WordsReading = std::variant<std::string, TextError>;
[[nodiscard]] WordsReading readServiceWords(std::string_view text);

// What the texts say of the plug-ins: the count in words ("eight"; digits beyond twenty) and the
// list of their services ("a, b and c").
struct PluginSentence {
  std::string count;
  std::string services;
};
[[nodiscard]] PluginSentence pluginSentence(const std::vector<std::string>& services);
[[nodiscard]] std::string countWord(std::size_t count);
[[nodiscard]] std::string listed(const std::vector<std::string>& items);

// How a filled text is written: a manual page's hyphens as `\-`; a plain text's paragraphs that
// hold a placeholder filled again to 72 columns (the lines a package's description is shown in);
// XML as it is (the words hold nothing it would escape).
enum class TextKind { kPlain, kManualPage, kXml };
[[nodiscard]] TextKind kindOf(std::string_view outputName);

// A template with `[[plugin-count]]` and `[[plugin-services]]` in place of the count and the list.
// Both must be there, and no other `[[...]]`.
inline constexpr std::string_view kCountPlaceholder = "[[plugin-count]]";
inline constexpr std::string_view kServicesPlaceholder = "[[plugin-services]]";
using Filling = std::variant<std::string, TextError>;
[[nodiscard]] Filling fillTemplate(std::string_view text, const PluginSentence& sentence, TextKind kind);

}  // namespace corvalen::tools
