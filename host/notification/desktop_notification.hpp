#pragma once

#include <span>
#include <string_view>

// With --notify, what the host reports on standard error (how main ended, or why it refused to go
// on, or what ended it) is also shown as a desktop notification, for a user who started corvalen
// from a menu and sees no terminal.
namespace corvalen::host {

class DesktopNotice {
 public:
  // Without --notify (`wanted` false), nothing. With it, the helper that shows the notice is
  // started here, before the module runs, and connects to the session bus while the run goes on
  // (notification_helper.hpp): the host keeps only the two ends of pipes that lead to it.
  explicit DesktopNotice(bool wanted) noexcept;
  DesktopNotice(const DesktopNotice&) = delete;
  DesktopNotice& operator=(const DesktopNotice&) = delete;
  DesktopNotice(DesktopNotice&&) = delete;
  DesktopNotice& operator=(DesktopNotice&&) = delete;
  ~DesktopNotice();

  // Hands the helper the line made of `pieces`, as printed on standard error, in one write that
  // never blocks, then waits, for a bounded time, until the helper has shown it. Once: a notice
  // has one line. Allocates nothing and makes only async-signal-safe calls, so that the terminate
  // handler, or a run whose memory ran out, can still show its line.
  void show(std::span<const std::string_view> pieces) noexcept;

  // The descriptors that lead to the helper, -1 where there are none.
  [[nodiscard]] int lineDescriptor() const noexcept { return lineFd_; }
  [[nodiscard]] int doneDescriptor() const noexcept { return doneFd_; }

 private:
  void handOver(std::span<const std::string_view> pieces) noexcept;
  void awaitHelper() noexcept;

  int lineFd_ = -1;  // the write end of the pipe the helper reads its line from
  int doneFd_ = -1;  // the read end of a pipe that ends when the helper does
};

}  // namespace corvalen::host
