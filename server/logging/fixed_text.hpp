#pragma once
// Text built in a buffer the caller owns, for code that may run inside a
// fatal-signal handler: no allocation, no locale, no locks. Text that does not
// fit is cut off; `full` tells that it was.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace logging {

class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}

  void append(std::string_view text) {
    std::size_t room = buffer_.size() - size_;
    std::size_t n = text.size() < room ? text.size() : room;
    if (n) std::memcpy(buffer_.data() + size_, text.data(), n);
    size_ += n;
    if (n < text.size()) full_ = true;
  }
  void append(char c) { append(std::string_view(&c, 1)); }

  // Decimal, padded with zeros to at least `width` digits.
  void append_decimal(std::uint64_t value, int width = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    for (int i = n; i < width; ++i) append('0');
    while (n) append(digits[--n]);
  }

  // "0x" and lower-case hexadecimal digits.
  void append_hex(std::uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value);
    append("0x");
    while (n) append(digits[--n]);
  }

  std::string_view view() const { return {buffer_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool full() const { return full_; }
  void clear() {
    size_ = 0;
    full_ = false;
  }

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
  bool full_ = false;
};

}  // namespace logging
