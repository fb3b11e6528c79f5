/*
 * Turns log records into text lines and writes them to standard error or to the rotating file.
 * spdlog calls RecordSink::log, which maps the level, builds the line with format_record and
 * passes it to the emit of the concrete sink. A second path avoids locks and allocation:
 * format_record_prefix fills a fixed buffer with the same layout and emit_signal_safe writes a
 * finished record. The two formatters have to change together, or records from the two paths would
 * differ.
 */
#include "server/logging/sinks.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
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

// A count rather than a flag: if a record is logged while another is being written on the same
// thread, the inner InSink leaves it at 1, not 0, and thread_in_sink stays true.
thread_local int sink_depth = 0;

// The civil date of a day counted from 1970-01-01, in the proleptic Gregorian
// calendar (H. Hinnant's algorithm): pure arithmetic, unlike gmtime_r, which
// takes the time-zone lock.
struct Date {
  std::int64_t year;
  unsigned month, day;
};

// Counts from 0000-03-01, which makes the leap day the last day of a year, and splits the days
// into eras of 400 years or 146097 days. Day 0 becomes 719468: era 4, day 135080 of the era, year
// 369 of it, day 306 of that year, month index 10, which gives 1 January 1970.
Date civil_from_days(std::int64_t days) {
  days += 719468;
  // Division truncates toward zero, so negative days are moved down first to get the floor: -1
  // gives era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they take one more: 369 + 4 * 400
  // + 1 is 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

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
  // Rounds down, not toward zero, so the fraction is not negative before 1970: -0.25 s becomes
  // second -1 and 750000 microseconds.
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

void format_record_prefix(FixedText& out, std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, bool colour) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since).count();
  auto micros = static_cast<std::uint64_t>(duration_cast<microseconds>(since - seconds(secs)).count());
  // Rounds down as well, so in_day stays within 0 to 86399: second -1 is day -1 at 86399, or
  // 23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  auto in_day = static_cast<std::uint64_t>(secs - days * 86400);
  auto date = civil_from_days(days);

  if (colour) out.append(dim);
  if (date.year < 0) out.append('-');
  out.append_decimal(static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  out.append('-');
  out.append_decimal(date.month, 2);
  out.append('-');
  out.append_decimal(date.day, 2);
  out.append('T');
  out.append_decimal(in_day / 3600, 2);
  out.append(':');
  out.append_decimal(in_day / 60 % 60, 2);
  out.append(':');
  out.append_decimal(in_day % 60, 2);
  out.append('.');
  out.append_decimal(micros, 6);
  out.append('Z');
  if (colour) out.append(reset);
  out.append(' ');
  if (colour) out.append(level_colour(level));
  out.append(level_name(level));
  if (colour) out.append(reset);
  out.append(' ');
  if (colour) out.append(dim);
  out.append(target);
  out.append(':');
  if (colour) out.append(reset);
  out.append(' ');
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
  // After a short write the loop goes on with the rest, and an interrupted call is repeated. Other
  // errors end it silently, as there is no further place to report them.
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
  // Held across the whole loop, so a record that needs several writes is not mixed with another
  // emit of this sink.
  std::lock_guard lock(mutex_);
  write_stderr(record);
}

// Takes no lock: the thread that a signal interrupted may hold mutex_ and would never get to
// release it.
void StderrSink::emit_signal_safe(std::string_view record) { write_stderr(record); }

void FileSink::emit_signal_safe(std::string_view record) {
  int error = file_.write_signal_safe(std::as_bytes(std::span(record.data(), record.size())));
  if (error == 0) return;
  // The same notice as a failed write of the locked path, its reason without
  // the locale's translation.
  char buffer[PATH_MAX + 256];
  // Lives on the stack, since allocating is not async-signal-safe; the size leaves room for a path
  // of PATH_MAX and the words around it.
  FixedText notice(buffer);
  notice.append("cannot write the log file ");
  notice.append(file_.path().native());
  notice.append(": ");
#if defined(__GLIBC__)
  // Gives the untranslated text, or null for an unknown number. The else is joined to the block
  // after the #endif, so the number is written in that case and wherever glibc is not used.
  const char* reason = ::strerrordesc_np(error);
  if (reason) {
    notice.append(reason);
  } else
#endif
  {
    notice.append("error ");
    notice.append_decimal(static_cast<std::uint64_t>(error));
  }
  notice.append('\n');
  write_stderr(notice.view());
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
