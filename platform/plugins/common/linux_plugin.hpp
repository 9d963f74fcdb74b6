#pragma once

#include <string_view>

#include "platform/plugins/common/platform_service.hpp"

namespace corvalen::plugins {

// What every plug-in of this platform is: the one active implementation of its service, a
// placeholder named "unset" until the plug-in registers, and the Linux implementation, named
// "linux", that registering installs. A plug-in's folder declares its service and names the
// plug-in, in the namespace of its identifier (dots as underscores):
//   class Sharing : public PlatformService {};
//   using Plugin = LinuxPlugin<Sharing>;
// The registration table calls Plugin::registerPlugin and reads Plugin::activeImplementation.
template <class Service>
class LinuxPlugin {
 public:
  static void registerPlugin() noexcept { active_ = &linux_; }
  [[nodiscard]] static Service& active() noexcept { return *active_; }
  [[nodiscard]] static std::string_view activeImplementation() noexcept {
    return active_->implementationName();
  }

 private:
  class Implementation final : public Service {
   public:
    explicit Implementation(std::string_view name) noexcept : name_(name) {}
    [[nodiscard]] std::string_view implementationName() const noexcept override { return name_; }

   private:
    std::string_view name_;
  };

  static inline Implementation unset_{"unset"};
  static inline Implementation linux_{"linux"};
  static inline Service* active_ = &unset_;
};

}  // namespace corvalen::plugins
