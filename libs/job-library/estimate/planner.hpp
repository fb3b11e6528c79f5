#pragma once
// The pieces of the planner: the straight move it is handed, the limit of a
// per-axis table along a direction, the highest speed at a junction and the
// time of one block under a trapezoidal speed profile.

#include <array>
#include <cstdint>

namespace job_library::estimate {

// What a block's time counts as.
enum class Tag : std::uint8_t { Feed, Rapid };

namespace machine {

// One straight move handed to the planner.
struct Block {
  double length = 0;                  // mm, greater than 2.220446049250313e-16
  std::array<double, 3> direction{};  // unit vector
  double speed = 0;                   // nominal, mm/s, greater than 0
  double acceleration = 0;            // mm/s²
};

}  // namespace machine

namespace planner {

// One block waiting in the planner.
struct Pending {
  machine::Block block;
  Tag tag = Tag::Feed;
  double max_entry_sq = 0;  // mm²/s²
  std::uint64_t line = 0;   // the line it belongs to
};

// The smaller of two values, a NaN giving way to the other.
inline double min_of(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? a : b;
}
// The larger of two values, a NaN giving way to the other.
inline double max_of(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

// The smallest |value / u| over the axes whose component of `u` is not 0;
// infinite when there is none.
inline double axis_limit(const std::array<double, 3>& u, const std::array<double, 3>& values) {
  double limit = __builtin_inf();
  for (std::size_t i = 0; i < 3; ++i)
    if (u[i] != 0) {
      const double v = values[i] / u[i];
      limit = min_of(limit, v < 0 ? -v : v);
    }
  return limit;
}

// The highest speed squared at the junction from a block going `previous` to
// one going `next` (both unit vectors), before the nominal speeds are applied:
// a · δ · s / (1 − s) with s = √((1 − cos θ) / 2), where cos θ is the negated
// dot product kept at least −0.999999, a the acceleration limit along the
// change of direction (`next_acceleration` when there is none) and δ the
// junction deviation. Zero for a reversal (dot product below −0.999999).
double junction_speed_sq(const std::array<double, 3>& previous, const std::array<double, 3>& next,
                         const std::array<double, 3>& accelerations, double next_acceleration,
                         double junction_deviation);

// Seconds to run `length` at nominal speed `speed` with `acceleration`,
// entering at speed² `entry_sq` and leaving at speed² `exit_sq`.
double block_time(double length, double speed, double acceleration, double entry_sq, double exit_sq);

}  // namespace planner
}  // namespace job_library::estimate
