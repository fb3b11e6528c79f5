#include "server/logging/sinks.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace logging {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

thread_local int sink_depth = 0;

struct InSink {
  InSink() { ++sink_depth; }
  ~InSink() { --sink_depth; }
};

}  // namespace

namespace detail {
bool thread_in_sink() { return sink_depth > 0; }
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;  // err, critical
  }
}

spdlog::level::level_enum to_spdlog(LevelFilter level) {
  switch (level) {
    case LevelFilter::off: return spdlog::level::off;
    case LevelFilter::error: return spdlog::level::err;
    case LevelFilter::warn: return spdlog::level::warn;
    case LevelFilter::info: return spdlog::level::info;
    case LevelFilter::debug: return spdlog::level::debug;
    case LevelFilter::trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

void format_record(std::string& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);

  auto it = std::back_inserter(out);
  if (colour) out += dim;
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) out += reset;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_name(level);
  if (colour) out += reset;
  out += ' ';
  if (colour) out += dim;
  out += target;
  out += ':';
  if (colour) out += reset;
  out += ' ';
  out += message;
  out += '\n';
}

std::string message_with_fields(std::string_view message, std::initializer_list<Field> fields,
                                bool colour) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    if (colour) {
      out += italic;
      out += f.name;
      out += reset;
      out += dim;
      out += '=';
      out += reset;
    } else {
      out += f.name;
      out += '=';
    }
    out += f.value;
  }
  return out;
}

void RecordSink::log(const spdlog::details::log_msg& msg) {
  InSink guard;
  std::string line;
  line.reserve(64 + msg.payload.size());
  format_record(line, msg.time, from_spdlog(msg.level),
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), colour_);
  emit(line);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StderrSink::emit(std::string_view record) {
  std::lock_guard lock(mutex_);
  write_stderr(record);
}

void FileSink::emit(std::string_view record) {
  auto bytes = std::as_bytes(std::span(record.data(), record.size()));
  auto result = file_.write_all(bytes);
  if (!result) {
    write_stderr(fmt::format("cannot write the log file {}: {}\n", file_.path().string(),
                             result.error().message()));
  }
}

}  // namespace logging
