#pragma once
// Where the sender reads a program from, and the lazy line reader over it.
// The program is never held whole: it is read through a fixed buffer, and
// only a backward jump opens it again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace cnc_controller::program {

// One failed read; an interrupted read is tried again by the reader.
struct ReadFailure {
  support::Error error;
  bool interrupted = false;
};

// An open program's bytes, read front to back.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills up to `capacity` bytes at `into`; 0 at the end of the data.
  virtual std::expected<std::size_t, ReadFailure> read(char* into, std::size_t capacity) = 0;
};

// A program that can be opened for reading any number of times.
class ProgramSource {
 public:
  virtual ~ProgramSource() = default;
  virtual support::Result<std::unique_ptr<ByteStream>> open() const = 0;
  // The program's size in bytes, as reported to the apps.
  virtual std::uint64_t size() const = 0;
  // The number of lines the sender takes from it (the wait line included),
  // when whoever made the source has already read the program through and
  // counted them; the load then does not read it again.
  virtual std::optional<std::uint64_t> counted_lines() const { return std::nullopt; }
};

// A program in a file. Its size is taken when the source is made.
class FileSource final : public ProgramSource {
 public:
  explicit FileSource(std::filesystem::path path);
  support::Result<std::unique_ptr<ByteStream>> open() const override;
  std::uint64_t size() const override { return size_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// The line appended to every program, so that a run only ends once the
// machine has executed everything.
inline constexpr std::string_view kWaitLine = "%wait ; Wait for the planner to empty";

// The raw lines of a program followed by a line feed and the wait line: each
// line with its terminator (a line feed, a carriage return, or both as one).
class RawLines {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit RawLines(std::unique_ptr<ByteStream> stream);

  enum class Step { Line, End, Failed };
  // The next raw line into `out` (replaced). After End or Failed, End.
  Step next(std::string& out);
  // The error of the last Failed step.
  const support::Error& error() const { return error_; }

 private:
  bool fill();  // false at the end of everything (or after a failure)
  std::unique_ptr<ByteStream> stream_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  enum class Phase { Source, Tail, Done } phase_ = Phase::Source;
  bool failed_ = false;
  support::Error error_;
};

// The program's lines as the sender takes them: terminator removed, decoded,
// blank lines skipped; the text is not trimmed.
class LineIterator {
 public:
  explicit LineIterator(std::unique_ptr<ByteStream> stream) : raw_(std::move(stream)) {}
  // The next line; none at the end; an error once, then none.
  std::optional<support::Result<std::string>> next();
  // How many lines were yielded so far.
  std::uint64_t delivered() const { return delivered_; }

 private:
  RawLines raw_;
  std::string line_;
  std::uint64_t delivered_ = 0;
};

// Opens the source and gives its line iterator.
support::Result<std::unique_ptr<LineIterator>> sender_lines(const ProgramSource& source);

}  // namespace cnc_controller::program
