/*
 * Pins the text form of times and the reading of RFC 3339 text with tables of inputs beside their
 * expected results. One table goes from milliseconds to text, the other from text to milliseconds
 * or none, and the last test sends values through both directions and expects them back unchanged.
 */
#include "server/timefmt.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TimeText, WritesTheFixedForm) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The range ends are tested one millisecond apart: 253'402'300'799'999 still has its own text,
  // and one more gives the epoch text.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'714'566'645'123, "2024-05-01T12:30:45.123Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "1970-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-377'705'116'800'000, "-9999-01-01T00:00:00.000Z"},
      {-377'705'116'800'001, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::iso(c.ms), c.text) << c.ms;
}

TEST(TimeText, ReadsRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // A leap second reads as the last millisecond before the next minute: 23:59:60Z gives
  // 915'148'799'999, one below the start of 1999. The +01:00 row is the same instant, so second 60
  // is judged in UTC.
  const Case cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-01T02:00:00+02:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01t00:00:01z", 1000},
      {"1970-01-01 00:00:01Z", 1000},
      {"1970-01-01\xC3\x9F" "00:00:01Z", 1000},
      {"1970-01-01\xC3" "00:00:01Z", std::nullopt},
      {"1970-01-01T00:00:00.123456789Z", 123},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1998-12-31T23:59:60Z", 915'148'799'999},
      {"1999-01-01T00:59:60+01:00", 915'148'799'999},
      {"1998-12-31T23:58:60Z", std::nullopt},
      {"1970-01-01T00:00Z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00:00Z ", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-02-30T00:00:00Z", std::nullopt},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2000-02-29T24:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00+24:00", std::nullopt},
      {"1970-01-01T00:00:00+01:60", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::parse_iso(c.text), c.ms) << c.text;
}

TEST(TimeText, RoundTripsAcrossTheRange) {
  // The step is not a whole number of seconds, so the millisecond digits vary along the way.
  for (std::int64_t ms = -377'705'116'800'000; ms < 253'402'300'799'999;
       ms += 7'919'393'457'123) {
    if (ms < -62'167'219'200'000) continue;  // negative years are written, not read back
    EXPECT_EQ(timefmt::parse_iso(timefmt::iso(ms)), ms) << ms;
  }
  const auto now = timefmt::now_ms();
  EXPECT_EQ(timefmt::parse_iso(timefmt::iso(now)), now);
}

}  // namespace
