#pragma once
// Errors are values: a user-facing message and the chain of causes beneath it.
// Each layer that adds meaning wraps the error with `context`, which pushes the
// earlier message down into the causes.

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // An error from the operating system: its text, as the system words it.
  static Error from_errno(int code);
  static Error from(const std::error_code& code);

  // A new error whose message is `outer` and whose first cause is this one.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The message followed by its causes, each after ": ", on one line.
  std::string chain() const;

  // What main prints to standard error, without the final newline:
  // "Error: " and the message, then "Caused by:" with the causes.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// A value or the reason there is none. Unlike std::expected of this standard
// library, dropping one is a warning (an error in this build): a failed save
// must not pass unnoticed. Everything else is std::expected's, and a
// std::expected of the same types converts to it.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Base& b) : Base(b) {}
  Expected(Base&& b) : Base(std::move(b)) {}
};

template <class T = void>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace support
