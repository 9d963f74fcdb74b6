#pragma once

#include <string>
#include <string_view>

// With --notify, what the host reports on standard error (how main ended, or why it refused to go
// on) is also shown as a desktop notification, for a user who started corvalen from a menu and
// sees no terminal.
namespace corvalen::host {

class DesktopNotice {
 public:
  explicit DesktopNotice(bool wanted) noexcept : wanted_(wanted) {}

  // Shows the line `start` followed by `rest`, as printed on standard error, through the session
  // bus's notification service. Without --notify it does nothing; without a bus, a service, a
  // reply within two seconds or the memory to say it, the line is not shown, and nothing else
  // happens.
  void show(std::string_view start, std::string_view rest = {}) const noexcept;

  [[nodiscard]] bool wanted() const noexcept { return wanted_; }

 private:
  bool wanted_;
};

// `text` escaped for the markup that notification servers may read in a body: `&`, `<` and `>`.
[[nodiscard]] std::string escapedForMarkup(std::string_view text);

}  // namespace corvalen::host
