#pragma once

#include <string_view>

namespace corvalen::plugins {

// The one active implementation of a service. Until a platform installs its own, the active one is
// a placeholder that names itself "unset".
template <class Service>
class ServiceSlot {
 public:
  [[nodiscard]] Service& active() const noexcept { return *active_; }
  void install(Service& implementation) noexcept { active_ = &implementation; }

 private:
  class Unset final : public Service {
   public:
    [[nodiscard]] std::string_view implementationName() const noexcept override { return "unset"; }
  };

  static inline Unset unset_;
  Service* active_ = &unset_;
};

}  // namespace corvalen::plugins
