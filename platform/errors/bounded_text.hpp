#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace corvalen::errors {

// Text built in room that its owner gives, with no allocation and only plain copies, so that a
// signal handler can build a line's piece in it. A piece that does not fit whole is left out, and
// so is every piece after it: the text is then cut where a whole piece ended.
class BoundedText {
 public:
  explicit BoundedText(std::span<char> room) noexcept : room_(room) {}

  void append(std::string_view piece) noexcept {
    if (cut_ || piece.size() > room_.size() - size_) {
      cut_ = true;
      return;
    }
    std::copy(piece.begin(), piece.end(), room_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += piece.size();
  }
  BoundedText& operator+=(std::string_view piece) noexcept {
    append(piece);
    return *this;
  }
  BoundedText& operator+=(char byte) noexcept {
    append({&byte, 1});
    return *this;
  }

  [[nodiscard]] std::string_view view() const noexcept { return {room_.data(), size_}; }
  // Whether a piece was left out.
  [[nodiscard]] bool cut() const noexcept { return cut_; }

 private:
  std::span<char> room_;
  std::size_t size_ = 0;
  bool cut_ = false;
};

}  // namespace corvalen::errors
