/*
 * Computes the speed limit at the corner between two blocks and the time a block takes once its
 * entry and exit speeds are known.
 */
#include "job-library/estimate/planner.hpp"

#include <cmath>
#include <limits>

namespace job_library::estimate::planner {

double junction_speed_sq(const std::array<double, 3>& previous, const std::array<double, 3>& next,
                         const std::array<double, 3>& accelerations, double next_acceleration,
                         double junction_deviation) {
  const double d = previous[0] * next[0] + previous[1] * next[1] + previous[2] * next[2];
  if (d < -0.999999) return 0;
  // The floor keeps the division finite: straight on, `sh` would be 1 and `1 - sh` zero. A right
  // angle gives cos 0, sh 0.707 and a factor of about 2.41.
  const double cos = max_of(-d, -0.999999);
  double acceleration = next_acceleration;
  if (previous != next) {
    std::array<double, 3> change{next[0] - previous[0], next[1] - previous[1], next[2] - previous[2]};
    const double n = std::sqrt(change[0] * change[0] + change[1] * change[1] + change[2] * change[2]);
    if (n > 0) {
      for (double& c : change) c /= n;
      acceleration = axis_limit(change, accelerations);
    }
  }
  const double sh = std::sqrt((1 - cos) * 0.5);
  return acceleration * junction_deviation * sh / (1 - sh);
}

double block_time(double length, double speed, double acceleration, double entry_sq, double exit_sq) {
  // Written as a negated comparison so that a NaN also ends here.
  if (!(length > 0) || !(speed > 0)) return 0;
  if (!(acceleration > 0) || !std::isfinite(acceleration)) return length / speed;
  const double v2 = speed * speed;
  const double accelerate = max_of(v2 - entry_sq, 0) / (2 * acceleration);
  const double decelerate = max_of(v2 - exit_sq, 0) / (2 * acceleration);
  const double entry = std::sqrt(entry_sq);
  const double exit = std::sqrt(exit_sq);
  if (length >= accelerate + decelerate)
    return max_of(speed - entry, 0) / acceleration + max_of(speed - exit, 0) / acceleration +
           (length - accelerate - decelerate) / speed;
  // The block is too short to reach `speed`. From rest to rest over 1 mm at 100 mm/s², the peak is
  // √(200 / 2) = 10 mm/s and the time 0.1 + 0.1 s.
  const double peak = min_of(speed, std::sqrt((entry_sq + exit_sq + 2 * acceleration * length) / 2));
  return max_of(peak - entry, 0) / acceleration + max_of(peak - exit, 0) / acceleration;
}

}  // namespace job_library::estimate::planner
