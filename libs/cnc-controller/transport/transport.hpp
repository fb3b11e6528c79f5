#pragma once
// A byte stream to one motion controller. A transport is split once into a
// reading half (used by the reader thread) and a writing half (used by the
// controller thread); each half may move to its own thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace cnc_controller::transport {

// What kind of input/output failure happened; callers branch on this, the
// message is for people.
enum class ErrorKind {
  TimedOut,     // nothing arrived (or nothing could be sent) within the time-out
  WouldBlock,   // the same, as a socket with a receive time-out reports it
  Interrupted,  // a signal interrupted the call; try again
  BrokenPipe,   // the other side is gone
  NotFound,     // no such device or no address for a name
  InvalidInput, // the caller's text or options cannot be used
  WriteZero,    // a write took no byte at all
  UnexpectedEof, // the stream ended where more was due
  Other,
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  // The error for an errno value, its text prefixed by `what` when given.
  static IoError from_errno(int code, std::string_view what = {});

  // Time-outs, would-block and interruptions mean "no data yet": the reader
  // thread reads again.
  bool retryable() const {
    return kind == ErrorKind::TimedOut || kind == ErrorKind::WouldBlock ||
           kind == ErrorKind::Interrupted;
  }
  support::Error to_error() const { return support::Error(message); }

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(ErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until at least one byte is available, the stream ends (0) or the
  // transport's read time-out passes (an error of kind TimedOut or WouldBlock).
  virtual IoResult<std::size_t> read(std::span<char> dest) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of `bytes`, returning how many were taken.
  virtual IoResult<std::size_t> write(std::span<const char> bytes) = 0;
  virtual IoResult<void> flush() = 0;

  // Writes until every byte is taken; interruptions are retried, any other
  // failure (a time-out included) ends the call.
  IoResult<void> write_all(std::string_view bytes);
};

struct Halves {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Consumes the transport: afterwards it holds nothing and only the halves
  // reach the controller.
  virtual IoResult<Halves> split() = 0;
};

}  // namespace cnc_controller::transport
