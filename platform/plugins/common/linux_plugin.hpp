#pragma once

#include <string_view>

namespace corvalen::plugins {

// What every plug-in of this platform is made of: its service's one active implementation, which
// is a placeholder named "unset" until the plug-in registers, and the Linux implementation that
// registering installs.
template <class Service>
class LinuxPlugin {
 public:
  [[nodiscard]] Service& active() const noexcept { return *active_; }
  void install() noexcept { active_ = &linux_; }

 private:
  class Unset final : public Service {
   public:
    [[nodiscard]] std::string_view implementationName() const noexcept override { return "unset"; }
  };
  class Linux final : public Service {
   public:
    [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
  };

  Unset unset_;
  Linux linux_;
  Service* active_ = &unset_;
};

}  // namespace corvalen::plugins
