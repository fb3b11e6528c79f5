#pragma once
// The record format and the two outputs of the logger, as spdlog sinks.
//
//   2024-05-01T12:30:45.123456Z  INFO vantrel_core::run: listening port=8080
//
// On a terminal the time stamp and the target are dimmed, the level coloured,
// field names italic with the "=" dimmed; the log file never gets colour codes.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "server/logging/fixed_text.hpp"
#include "server/logging/logging.hpp"
#include "server/logging/rotating_file.hpp"

namespace logging {

std::string_view level_name(Level level);  // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"
Level from_spdlog(spdlog::level::level_enum level);
spdlog::level::level_enum to_spdlog(LevelFilter level);

// Appends one whole record line, newline included.
void format_record(std::string& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message, bool colour);

// The part of a record before its message, as `format_record` writes it, with
// async-signal-safe steps only (no time-zone lookup, no allocation).
void format_record_prefix(FixedText& out, std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, bool colour);

// The message followed by the fields, as the record's message part.
std::string message_with_fields(std::string_view message, std::initializer_list<Field> fields,
                                bool colour);

// Common part of the two sinks: the record is formatted outside any lock, then
// handed whole to `emit`. The record format is fixed, so patterns are ignored.
class RecordSink : public spdlog::sinks::sink {
 public:
  explicit RecordSink(bool colour) : colour_(colour) {}
  void log(const spdlog::details::log_msg& msg) final;
  void set_pattern(const std::string&) final {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) final {}
  bool colour() const { return colour_; }

  // Writes a whole record without the sink's lock, with async-signal-safe calls
  // only: for a process that is about to end on a fatal signal.
  virtual void emit_signal_safe(std::string_view record) = 0;

 protected:
  virtual void emit(std::string_view record) = 0;

 private:
  bool colour_;
};

// Standard error, one whole record per write loop.
class StderrSink final : public RecordSink {
 public:
  explicit StderrSink(bool colour) : RecordSink(colour) {}
  void flush() override {}
  void emit_signal_safe(std::string_view record) override;

 private:
  void emit(std::string_view record) override;
  std::mutex mutex_;
};

// The rotating log file. A failed write loses that record and leaves a
// one-line notice on standard error; the next record tries again.
class FileSink final : public RecordSink {
 public:
  explicit FileSink(std::filesystem::path path,
                    std::uint64_t limit = RotatingFile::default_limit)
      : RecordSink(false), file_(std::move(path), limit) {}
  void flush() override { file_.flush(); }
  RotatingFile& file() { return file_; }
  void emit_signal_safe(std::string_view record) override;

 private:
  void emit(std::string_view record) override;
  RotatingFile file_;
};

// Writes all of `text` to standard error, retrying short writes.
void write_stderr(std::string_view text);

}  // namespace logging
