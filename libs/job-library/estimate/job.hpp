#pragma once
// The estimate during a run: the machine limits taken from the controller's
// settings, and the clock that follows a running program. The clock turns the
// estimate into a remaining time and a progress, adjusted to the overrides in
// effect and, little by little, to the pace the machine actually keeps; it
// stops counting while the machine is held.

#include <cstdint>
#include <map>
#include <string>

#include "job-library/estimate/estimate.hpp"

namespace job_library::estimate {

// The controller's settings, text by "$" key.
using SettingTexts = std::map<std::string, std::string, std::less<>>;

// The limits from "$110"-"$112", "$120"-"$122", "$11", "$12" and "$32" where
// they hold usable values, the defaults elsewhere; the baud rate of an open
// connection (115200 without one, or when it is 0).
Limits limits_from_settings(const SettingTexts& settings, bool connected, std::uint32_t baud);

namespace job {

class JobClock {
 public:
  // `start_line`: the line before the run's first line (0 from the top).
  explicit JobClock(std::uint64_t start_line) : start_line_(start_line) {}

  struct Observation {
    double remaining = 0;  // seconds
    double progress = 0;   // 0 to 1
  };
  // One status of the run: `line` is the line running (numbered as the
  // sender numbers lines), `moving` false while held; the factors are the
  // feed and rapid overrides as fractions.
  Observation observe(const Estimate& estimate, std::int64_t now_ms, std::uint64_t line, bool moving,
                      double feed_factor, double rapid_factor);

  double moving_time() const { return moving_time_; }
  double expected_time() const { return expected_time_; }

 private:
  enum class State : std::uint8_t { fresh, still, moving };
  std::uint64_t start_line_;
  double moving_time_ = 0;
  double expected_time_ = 0;
  std::int64_t last_time_ = 0;
  std::uint64_t last_line_ = 0;
  double feed_factor_ = 1;
  double rapid_factor_ = 1;
  State state_ = State::fresh;
};

// The pace correction: the observed over the expected time, held within 0.25
// and 4, growing in over the first 120 s of expected time.
double pace(double moving_time, double expected_time);

}  // namespace job
}  // namespace job_library::estimate
