#pragma once
// The updater's time source: Unix milliseconds and the minute of the local day.

#include <cstdint>

namespace update::clock {

struct Now {
  std::int64_t ms = 0;
  std::uint16_t minute = 0;  // 0..1439, local time
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Now now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Now now() const override;
};

// The minute of the local day at `ms`; the minute of the UTC day when the
// local time cannot be worked out.
std::uint16_t local_minute(std::int64_t ms);

}  // namespace update::clock
