#pragma once

#include <string_view>

namespace corvalen::plugins {

// What every platform service shows of itself: which implementation is the active one. The
// services' own features are not used on this platform, so this is all they offer.
class PlatformService {
 public:
  PlatformService() = default;
  PlatformService(const PlatformService&) = delete;
  PlatformService& operator=(const PlatformService&) = delete;
  PlatformService(PlatformService&&) = delete;
  PlatformService& operator=(PlatformService&&) = delete;
  virtual ~PlatformService() = default;

  [[nodiscard]] virtual std::string_view implementationName() const noexcept = 0;
};

}  // namespace corvalen::plugins
