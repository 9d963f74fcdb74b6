#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "export.hpp"

namespace corvalen::toolkit {

// The UI toolkit's application binding: the one object through which the toolkit's services
// exist. There is one per process, created by the first ensureInitialized().
class CORVALEN_API AppBinding {
  // Only ensureInitialized() can make one.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit AppBinding(Key /*only ensureInitialized*/) {}
  ~AppBinding() = default;

  // Creates the binding on the first call; every later call returns the same one.
  static AppBinding& ensureInitialized();

  // The binding, or null while it has not been initialised.
  [[nodiscard]] static AppBinding* instance() noexcept;

  AppBinding(const AppBinding&) = delete;
  AppBinding& operator=(const AppBinding&) = delete;
  AppBinding(AppBinding&&) = delete;
  AppBinding& operator=(AppBinding&&) = delete;

  // Attaches the root of the user interface, named for what it shows.
  void attachRoot(std::string_view rootName);

  // The attached root's name, if a root is attached.
  [[nodiscard]] std::optional<std::string_view> root() const noexcept;

 private:
  std::optional<std::string> root_;
};

}  // namespace corvalen::toolkit
