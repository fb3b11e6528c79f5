#pragma once
// Reading errors of the JSON facility. A message reads the way every reader of
// this system words it ("missing field `x`", "invalid type: null, expected a
// string"); a reader working on text adds where it stopped.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace json {

// Lines count from 1; the column is the number of bytes read on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), at_(at) {}

  // The reason alone, without a position.
  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return at_; }

  // The reason, followed by " at line L column C" when the error has a position.
  std::string text() const;

  // The same error with a position, unless it already has one.
  Error at(Position where) &&;

  // The text as a system error value, for callers that report I/O failures.
  support::Error to_error() const { return support::Error(text()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> at_;
};

template <class T = void>
using Result = support::Expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace json
