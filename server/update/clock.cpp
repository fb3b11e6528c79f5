/*
 * Turns the wall clock into the updater's time: milliseconds, and the local minute of the day
 * worked out from that same reading.
 */
#include "server/update/clock.hpp"

#include <ctime>

#include "server/timefmt.hpp"

namespace update::clock {

std::uint16_t local_minute(std::int64_t ms) {
  // Rounds down for times before 1970: -1 ms gives second -1, where plain division would give 0.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) != nullptr) {
    return static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
  }
  const std::int64_t day_minute = (ms / 60'000) % 1440;
  return static_cast<std::uint16_t>(day_minute < 0 ? day_minute + 1440 : day_minute);
}

Now SystemClock::now() const {
  const std::int64_t ms = timefmt::now_ms();
  return Now{ms, local_minute(ms)};
}

}  // namespace update::clock
