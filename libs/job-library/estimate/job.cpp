/*
 * Turns the controller's setting texts into machine limits, and status reports of a running
 * program into remaining time and progress. Each report first charges the stretch since the
 * previous one, at the state and override factors stored then; only afterwards are the new ones
 * stored, and the rest of the estimate is priced with them and scaled by the pace. The sums are
 * never reset, so a clock serves a single run.
 */
#include "job-library/estimate/job.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace job_library::estimate {
namespace {

// The whole trimmed text has to be one finite number: "10mm" stops from_chars early and "inf"
// fails the finite check, so both count as unset.
std::optional<double> setting(const SettingTexts& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  std::string_view text = it->second;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

Limits limits_from_settings(const SettingTexts& settings, bool connected, std::uint32_t baud) {
  Limits l;
  static constexpr std::string_view rates[] = {"$110", "$111", "$112"};
  static constexpr std::string_view accelerations[] = {"$120", "$121", "$122"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (auto v = setting(settings, rates[axis]); v && *v > 0) l.max_rate[axis] = *v;
    if (auto v = setting(settings, accelerations[axis]); v && *v > 0) l.acceleration[axis] = *v;
  }
  if (auto v = setting(settings, "$11"); v && *v >= 0) l.junction_deviation = *v;
  if (auto v = setting(settings, "$12"); v && *v > 0) l.arc_tolerance = *v;
  auto laser = setting(settings, "$32");
  l.laser = laser && *laser == 1;
  l.baud = connected && baud != 0 ? static_cast<double>(baud) : 115200;
  return l;
}

namespace job {

double pace(double moving_time, double expected_time) {
  if (expected_time <= 0 || moving_time <= 0) return 1;
  double ratio = std::clamp(moving_time / expected_time, 0.25, 4.0);
  // Below 120 s of expected time only part of the deviation applies: 90 s moved for 60 s expected
  // is ratio 1.5, weighted 0.5, giving 1.25.
  return (ratio - 1) * std::min(expected_time / 120, 1.0) + 1;
}

JobClock::Observation JobClock::observe(const Estimate& estimate, std::int64_t now_ms, std::uint64_t line,
                                        bool moving, double feed_factor, double rapid_factor) {
  line = std::max(line, start_line_);
  const bool fresh = state_ == State::fresh;
  if (!fresh) {
    if (state_ == State::moving) moving_time_ += static_cast<double>(std::max<std::int64_t>(now_ms - last_time_, 0)) / 1000;
    auto done = estimate.between(last_line_, line);
    // The factors still hold the previous report's overrides: 10 s of feed run at factor 2 adds 5
    // s.
    expected_time_ += done.feed / feed_factor_ + done.rapid / rapid_factor_ + done.other;
  }
  last_time_ = now_ms;
  // A line number lower than the last is ignored, so no stretch is charged twice.
  last_line_ = fresh ? line : std::max(last_line_, line);
  feed_factor_ = feed_factor;
  rapid_factor_ = rapid_factor;
  state_ = moving ? State::moving : State::still;

  auto rest = estimate.between(last_line_, estimate.lines);
  double p = pace(moving_time_, expected_time_);
  double full = estimate.between(start_line_, estimate.lines).total();
  double done = estimate.between(start_line_, last_line_).total();
  Observation out;
  out.progress = full > 0 ? std::clamp(done / full, 0.0, 1.0) : 0;
  out.remaining = std::max((rest.feed / feed_factor_ + rest.rapid / rapid_factor_ + rest.other) * p, 0.0);
  return out;
}

}  // namespace job
}  // namespace job_library::estimate
