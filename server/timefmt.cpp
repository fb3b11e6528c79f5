/*
 * Converts between milliseconds since 1970-01-01 UTC and ISO 8601 text. Printing splits the count
 * into days and seconds of the day and turns the days into a calendar date; parsing moves a cursor
 * through the text, checks the fields and computes the count in the other direction. The two
 * calendar helpers are inverses that begin the year in March, so the leap day comes last and month
 * lengths follow one formula.
 */
#include "server/timefmt.hpp"

#include <chrono>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace timefmt {
namespace {

constexpr std::int64_t kMinSeconds = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253'402'300'799;   //  9999-12-31T23:59:59Z

// Rounds down where plain division rounds toward zero. For -1 ms this gives second -1 with 999 ms
// left over, so times before 1970 keep a remainder that is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 January has month index 10, giving (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division. On the last day of an era, 146096 -
  // 100 + 4 - 1 = 145999, which still gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month index 0 is March and 10 is January; the year moves on by one for January and February.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string iso(std::int64_t ms) {
  std::int64_t secs = floor_div(ms, 1000);
  std::int64_t rem = ms - secs * 1000;
  // Beyond these bounds the year would need more than four digits, so such a time prints as
  // 1970-01-01T00:00:00.000Z.
  if (secs < kMinSeconds || secs > kMaxSeconds) {
    secs = 0;
    rem = 0;
  }
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const Civil c = civil_from_days(days);
  const std::string year =
      c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, sod / 3600,
                     sod / 60 % 60, sod % 60, rem);
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> parse_iso(std::string_view t) {
  std::size_t i = 0;
  // The cursor moves only when all n digits are present; expect likewise consumes only a match,
  // which lets it probe for the optional fraction.
  auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (i + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char ch = t[i + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](char ch) {
    if (i < t.size() && t[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };

  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day || i >= t.size()) return std::nullopt;
  // Any one character separates the date from the time: one UTF-8 sequence.
  const std::size_t separator = support::utf8_sequence(t, i);
  if (separator == 0) return std::nullopt;
  i += separator;
  auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  unsigned millis = 0;
  if (expect('.')) {
    std::size_t count = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits past the third are checked but dropped, so .1239 gives 123; the loop below pads .5
      // to 500.
      if (count < 3) millis = millis * 10 + static_cast<unsigned>(t[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 3; ++k) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const bool negative = t[i] == '-';
    ++i;
    auto oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * static_cast<std::int64_t>(*oh * 60 + *om);
  } else {
    // A time without a zone is refused.
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  // The month is tested first because days_in_month relies on it. Second 60 is let through for the
  // leap-second check below.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, *month, *day);
  // An offset east of UTC is subtracted: 01:00+02:00 is 23:00 UTC on the day before.
  std::int64_t utc_minutes = days * 1440 + *hour * 60 + *minute - offset_minutes;
  // Checked after the offset is applied, so 00:59:60+01:00 falls in UTC minute 1439 and is
  // accepted.
  if (*second == 60) {
    // A leap second is only real in the last minute of a UTC day, and is read
    // as the last instant of that minute.
    if (floor_div(utc_minutes, 1) - floor_div(utc_minutes, 1440) * 1440 != 1439) {
      return std::nullopt;
    }
    // The written fraction plays no part: 23:59:60.5 gives the same result as 23:59:59.999.
    return (utc_minutes * 60 + 59) * 1000 + 999;
  }
  return (utc_minutes * 60 + *second) * 1000 + millis;
}

}  // namespace timefmt
