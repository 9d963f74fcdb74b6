#pragma once

#include "platform/export.hpp"

namespace corvalen::toolkit {

// The UI toolkit's application binding: the one object through which the toolkit's services
// exist. There is one per process, created by the first ensureInitialized(); this platform
// attaches no user interface to it.
class CORVALEN_API AppBinding {
 public:
  // Creates the binding on the first call; every later call returns the same one.
  static AppBinding& ensureInitialized();

  // The binding, or null while it has not been initialised.
  [[nodiscard]] static AppBinding* instance() noexcept;

  AppBinding(const AppBinding&) = delete;
  AppBinding& operator=(const AppBinding&) = delete;
  AppBinding(AppBinding&&) = delete;
  AppBinding& operator=(AppBinding&&) = delete;

 private:
  AppBinding() = default;
  ~AppBinding() = default;
};

}  // namespace corvalen::toolkit
