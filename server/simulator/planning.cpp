// Turning accepted lines into blocks of the motion queue. Planning starts from
// the planned position (where the last queued block ends).

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/simulator/grbl.hpp"

namespace simulator::grbl {

// Goals are worked out in machine coordinates, checked against the travel range and appended to
// the queue as blocks. planned moves along with the queue, so the next goal starts where the last
// block ends even though the tool is not there yet. An axis without a word keeps its planned
// value. Refused travel raises an alarm for moves and arcs, while probing and homing hand an error
// code back to the caller.
Vec3 Grbl::target(const AxisWords& words, bool absolute_mode, bool machine, double unit) const {
  Vec3 t = planned;
  const Vec3 offset = work_offset();
  for (int a = 0; a < 3; ++a) {
    if (!words.value[a]) continue;
    // Only the word is scaled, not the offset: 2 with unit 25.4 and offset 10 gives 60.8 in
    // absolute mode.
    const double v = *words.value[a] * unit;
    if (machine) t[a] = v;
    else if (absolute_mode) t[a] = v + offset[a];
    else t[a] = planned[a] + v;
  }
  return t;
}

std::expected<TravelResult, std::uint8_t> Grbl::check_travel(const Vec3& goal) const {
  Vec3 pulled{};
  bool beyond = false;
  for (int a = 0; a < 3; ++a) {
    if (std::isnan(goal[a])) {
      // Offsets grown without bound can make a coordinate meaningless; the
      // machine stays where it was planned on that axis.
      pulled[a] = planned[a];
      beyond = true;
      continue;
    }
    pulled[a] = std::clamp(goal[a], kTravelMin[a], kTravelMax[a]);
    if (std::fabs(pulled[a] - goal[a]) > 0.0001) beyond = true;
  }
  // Refusal needs a homed machine and setting 20. Otherwise the goal is pulled back to the range,
  // and the block ends in a hard limit only if setting 21 is on.
  if (homed && setting_on(20) && beyond) return std::unexpected(std::uint8_t{15});
  return TravelResult{pulled, beyond && setting_on(21)};
}

// A refused goal queues nothing and leaves planned alone. Rapids store feed 0 because
// effective_rate() ignores it.
void Grbl::push_move(const Vec3& goal, BlockKind kind, double feed) {
  auto travel = check_travel(goal);
  if (!travel) return alarm(2);
  planned = travel->target;
  queue.push_back(Block{kind, 0, false, travel->target, kind == BlockKind::Rapid ? 0 : feed,
                        travel->hard_limit, false});
}

// False means that no circle fits the radius form; a travel alarm still returns true. Outside the
// XY plane the arc becomes one straight move.
bool Grbl::arc(const Vec3& goal, ArcForm form, bool clockwise, double i, double j, double r) {
  if (!plane_xy) {
    push_move(goal, BlockKind::Feed, feed_rate);
    return true;
  }
  const Vec3 start = planned;
  double cx, cy;
  if (form == ArcForm::Radius) {
    const double dx = goal[0] - start[0], dy = goal[1] - start[1];
    const double chord = std::hypot(dx, dy);
    const double h = chord / 2;
    if (h > std::fabs(r) + 0.000001 || h == 0) return false;
    double s = std::sqrt(std::max(r * r - h * h, 0.0));
    // s runs from the chord's midpoint to the centre, positive to the left of travel. Clockwise
    // from (0,0) to (6,0) with r 5 gives h 3, s -4 and centre (3,-4), the short arc; a negative r
    // takes the other side and the long arc.
    if ((clockwise && r > 0) || (!clockwise && r < 0)) s = -s;
    cx = (start[0] + goal[0]) / 2 + s * (-dy) / chord;
    cy = (start[1] + goal[1]) / 2 + s * dx / chord;
  } else {
    cx = start[0] + i;
    cy = start[1] + j;
  }
  const double radius = std::hypot(start[0] - cx, start[1] - cy);
  const double a0 = std::atan2(start[1] - cy, start[0] - cx);
  const double a1 = std::atan2(goal[1] - cy, goal[0] - cx);
  // The sweep must have the sign of the direction. From 170 to -170 degrees it is -340 clockwise
  // but 20 counterclockwise, and equal angles make a full turn.
  double sweep = a1 - a0;
  if (clockwise) {
    if (sweep >= -0.000000001) sweep -= 2 * std::numbers::pi;
  } else if (sweep <= 0.000000001) {
    sweep += 2 * std::numbers::pi;
  }
  // One segment per started millimetre, bounded: a huge radius must not queue
  // millions of blocks. Past the bound the chords grow instead.
  const double length = std::fabs(sweep) * radius;
  std::size_t n = kMaxArcSegments;
  if (length < static_cast<double>(kMaxArcSegments))
    n = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(length)));
  for (std::size_t k = 1; k <= n; ++k) {
    // The last segment ends on the goal itself, free of rounding.
    Vec3 end = goal;
    if (k < n) {
      const double f = static_cast<double>(k) / static_cast<double>(n);
      const double angle = a0 + sweep * f;
      end = {cx + radius * std::cos(angle), cy + radius * std::sin(angle),
             start[2] + (goal[2] - start[2]) * f};
    }
    // Each segment is checked, since an arc can bulge out of range between two valid ends.
    auto travel = check_travel(end);
    if (!travel) {
      alarm(2);
      break;
    }
    planned = travel->target;
    queue.push_back(Block{BlockKind::Feed, 0, false, travel->target, feed_rate, travel->hard_limit, false});
    if (mode == Mode::Alarm) break;
  }
  return true;
}

std::optional<std::uint8_t> Grbl::start_probe(const Vec3& goal, std::string_view motion, double feed) {
  if (feed <= 0) return 22;
  const bool toward = motion == "G38.2" || motion == "G38.3";
  // Contact needs a start above the surface and a goal at or below it.
  const bool touch = toward && planned[2] > kProbeSurfaceZ && goal[2] <= kProbeSurfaceZ;
  // G38.4 always ends in failure here, while a G38.3 that misses just reports 0.
  const bool alarm_on_failure = (motion == "G38.2" && !touch) || motion == "G38.4";
  auto travel = check_travel(goal);
  if (!travel) return travel.error();
  planned = travel->target;
  queue.push_back(Block{touch ? BlockKind::ProbeTouch : BlockKind::ProbeMiss, kProbeSurfaceZ,
                        alarm_on_failure, travel->target, feed, travel->hard_limit, true});
  reply_pending = true;
  return std::nullopt;
}

std::optional<std::uint8_t> Grbl::home() {
  if (!setting_on(22)) return 5;
  if (!queue.empty() || mode == Mode::Check) return 8;
  mode = Mode::Normal;
  // Until the last homing block ends, check_travel() refuses nothing.
  homed = false;
  const double rate = setting_value(25);
  // Z goes to 0 first at the present X and Y, then the other axes follow; only the second block
  // sends the reply.
  queue.push_back(Block{BlockKind::Homing, 0, false, {position[0], position[1], 0}, rate, false, false});
  queue.push_back(Block{BlockKind::Homing, 0, false, {0, 0, 0}, rate, false, true});
  planned = {0, 0, 0};
  reply_pending = true;
  return std::nullopt;
}

}  // namespace simulator::grbl
