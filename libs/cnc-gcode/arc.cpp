/*
 * Computes the geometry of G-code arcs. Arc::make finds the centre from either a radius or centre
 * offsets, checks that the end point fits, and then works out the signed angle travelled: positive
 * counter-clockwise, negative clockwise. The remaining methods only read those results, to give
 * points along the arc, its bounding box and the number of straight segments that approximate it.
 * Calculations run on the two axes of the chosen plane, while the third moves in a straight line,
 * which makes a helix.
 */
#include "cnc-gcode/arc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cnc_gcode::arc {

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

// The indices (0 = X, 1 = Y, 2 = Z) of the plane's first, second and linear axis.
std::array<int, 3> axes_of(Plane plane) {
  switch (plane) {
    case Plane::ZX:
      // Z comes before X here. This keeps the axes in cyclic order, so a positive angle is
      // counter-clockwise seen from the positive end of the linear axis in all three planes.
      return {2, 0, 1};
    case Plane::YZ:
      return {1, 2, 0};
    case Plane::XY:
      break;
  }
  return {0, 1, 2};
}

double& at(Point& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }
double at(const Point& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

}  // namespace

std::string_view describe(ArcError error) {
  switch (error) {
    case ArcError::NoAxisWord:
      return "the arc names neither axis of its plane";
    case ArcError::NoOffset:
      return "the arc has no centre offset in its plane and no radius";
    case ArcError::Invalid:
      return "the arc's radius does not fit its end point";
  }
  return "invalid arc";
}

std::expected<Arc, ArcError> Arc::make(Plane plane, bool inches, const Point& start,
                                       const Point& end, const ArcWords& words) {
  auto arc = circle(plane, inches, start, end, words);
  // The angle needs the centre, so it is computed only once circle has succeeded.
  if (arc) arc->sweep(words.clockwise);
  return arc;
}

std::expected<Arc, ArcError> Arc::circle(Plane plane, bool inches, const Point& start,
                                         const Point& end, const ArcWords& words) {
  const auto [a0, a1, linear] = axes_of(plane);
  if (!words.axes[a0] && !words.axes[a1]) return std::unexpected(ArcError::NoAxisWord);

  const double d0 = at(end, a0) - at(start, a0);
  const double d1 = at(end, a1) - at(start, a1);
  double o0;
  double o1;
  if (words.radius) {
    const double r = *words.radius;
    if (start == end) return std::unexpected(ArcError::Invalid);
    // Four times the squared distance from chord to centre. Below 0, the diameter is shorter than
    // the distance between the ends and no such circle exists.
    const double q = 4 * r * r - d0 * d0 - d1 * d1;
    if (q < 0) return std::unexpected(ArcError::Invalid);
    const double chord = std::sqrt(d0 * d0 + d1 * d1);
    // Ends that meet in the plane (a helix moving only along the linear axis)
    // leave the centre undetermined: there is no circle to pick by radius.
    if (chord == 0) return std::unexpected(ArcError::Invalid);
    // Two centres fit, one on each side of the chord; the sign of h picks one. Clockwise from
    // (0,0) to (10,0) with r = 13: q = 676 - 100 = 576, h = -24 / 10 = -2.4, so the offset is (5,
    // -12). Counter-clockwise gives (5, 12). A negative radius swaps the side, which selects the
    // arc longer than half a turn.
    double h = -std::sqrt(q) / chord;
    if (!words.clockwise) h = -h;
    if (r < 0) h = -h;
    o0 = (d0 - d1 * h) / 2;
    o1 = (d1 + d0 * h) / 2;
  } else {
    const std::optional<double>& w0 = words.offsets[a0];
    const std::optional<double>& w1 = words.offsets[a1];
    // One offset is enough; the missing one counts as 0.
    if (!w0 && !w1) return std::unexpected(ArcError::NoOffset);
    o0 = w0.value_or(0.0);
    o1 = w1.value_or(0.0);
    // The tolerances below are in millimetres, so inch radii are converted for this check only;
    // the stored arc keeps the units of its input.
    const double scale = inches ? 25.4 : 1.0;
    const double start_radius = std::sqrt(o0 * o0 + o1 * o1) * scale;
    const double end_radius = std::sqrt((d0 - o0) * (d0 - o0) + (d1 - o1) * (d1 - o1)) * scale;
    const double difference = std::fabs(end_radius - start_radius);
    // Up to 0.005 mm of mismatch passes, and more than 0.5 mm fails. In between the limit is a
    // thousandth of the start radius: at 100 mm that is 0.1 mm, so 0.08 passes and 0.2 fails.
    if (difference > 0.005 && (difference > 0.5 || difference > 0.001 * start_radius)) {
      return std::unexpected(ArcError::Invalid);
    }
  }

  Arc arc;
  arc.start = start;
  arc.end = end;
  arc.plane = plane;
  arc.center = {at(start, a0) + o0, at(start, a1) + o1};
  arc.offset = {o0, o1};
  arc.radius = std::sqrt(o0 * o0 + o1 * o1);
  (void)linear;
  return arc;
}

void Arc::sweep(bool clockwise) {
  const auto [a0, a1, linear] = axes_of(plane);
  (void)linear;
  const auto [o0, o1] = offset;
  const double e0 = at(end, a0) - center[0];
  const double e1 = at(end, a1) - center[1];
  // The angle from the start vector (-o0, -o1) to the end vector (e0, e1), as atan2 of their cross
  // and dot products, between -pi and pi. The branches below turn it to the requested direction: a
  // quarter turn of pi/2 asked for clockwise becomes -3pi/2.
  double angle = std::atan2(o1 * e0 - o0 * e1, -o0 * e0 - o1 * e1);
  if (clockwise) {
    // Equal start and end give an angle near 0, which means a full circle. The small margin keeps
    // rounding noise from turning that into no movement.
    if (angle >= -5e-7) angle -= two_pi;
  } else if (angle <= 5e-7) {
    angle += two_pi;
  }
  travel = angle;
}

Point Arc::point(std::uint64_t i, std::uint64_t n) const {
  // The last point is exactly `end`, free of rounding and of any small radius mismatch. It also
  // keeps n = 0 from reaching the division.
  if (i >= n) return end;
  const auto [a0, a1, linear] = axes_of(plane);
  const double t = static_cast<double>(i) / static_cast<double>(n);
  const double theta = travel * t;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double r0 = at(start, a0) - center[0];
  const double r1 = at(start, a1) - center[1];
  Point p;
  at(p, a0) = center[0] + r0 * c - r1 * s;
  at(p, a1) = center[1] + r0 * s + r1 * c;
  at(p, linear) = at(start, linear) + (at(end, linear) - at(start, linear)) * t;
  return p;
}

namespace {

void include(Box& box, const Point& p) {
  // fmin and fmax ignore a NaN when the other operand is a number, so a NaN in `p` does not spoil
  // the box.
  box.min = {std::fmin(box.min.x, p.x), std::fmin(box.min.y, p.y), std::fmin(box.min.z, p.z)};
  box.max = {std::fmax(box.max.x, p.x), std::fmax(box.max.y, p.y), std::fmax(box.max.z, p.z)};
}

}  // namespace

// Starts with both ends and adds each axis direction (0, 90, 180 and 270 degrees) that the arc
// passes, since a circle has its extremes there.
Box Arc::extents() const {
  Box box{start, start};
  include(box, end);
  const auto [a0, a1, linear] = axes_of(plane);
  (void)linear;
  const double u = std::atan2(at(start, a1) - center[1], at(start, a0) - center[0]);
  const double sweep = std::fabs(travel);
  const bool counter_clockwise = travel > 0;
  for (int quarter = 0; quarter < 4; ++quarter) {
    const double direction = quarter * (std::numbers::pi / 2);
    // How far the arc travels from its start to this direction, brought into the range from 0 up
    // to 2pi. A counter-clockwise quarter starting at angle 0 reaches the distances 0 and pi/2 but
    // not pi or 3pi/2.
    double distance = std::fmod(counter_clockwise ? direction - u : u - direction, two_pi);
    if (distance < 0) distance += two_pi;
    // Adding 2pi to a tiny negative number can round to 2pi itself; that is the start direction,
    // so it becomes 0.
    if (distance >= two_pi) distance -= two_pi;
    if (!(distance <= sweep)) continue;
    // The extreme point on the plane; the linear axis keeps the ends' range.
    Point p = start;
    // Uses the radius directly, as cos and sin at these angles would bring in rounding errors.
    at(p, a0) = center[0] + (quarter == 0 ? radius : quarter == 2 ? -radius : 0.0);
    at(p, a1) = center[1] + (quarter == 1 ? radius : quarter == 3 ? -radius : 0.0);
    at(p, linear) = at(start, linear);
    include(box, p);
  }
  return box;
}

std::uint32_t Arc::segments(double tolerance, std::optional<double> max_length) const {
  const double sweep = std::fabs(travel);
  double count = 1;
  if (tolerance > 0 && radius > 0) {
    // Half the angle one segment may span while its middle stays within `tolerance` of the circle.
    // Radius 10 and tolerance 0.01 give acos(0.999) = 0.0447, so a full circle needs 6.283 /
    // 0.0894 = 70.2, rounded up to 71. The clamp keeps a tolerance above the diameter inside the
    // domain of acos.
    const double a = std::acos(std::clamp(1 - tolerance / radius, -1.0, 1.0));
    if (a > 0) {
      const double by_tolerance = std::ceil(sweep / (2 * a));
      count = by_tolerance > 1 ? by_tolerance : 1;
    }
  }
  if (max_length && *max_length > 0) {
    // Can only raise the count. A full circle of radius 10 is 62.8 long, so a maximum of 0.5 asks
    // for 126 segments instead of 71. Travel along the linear axis is not included.
    const double by_length = std::ceil(radius * sweep / *max_length);
    if (!std::isnan(by_length) && by_length > count) count = by_length;
  }
  if (std::isnan(count) || count < 0) return 0;
  // Capped before the cast, because converting a double beyond the range of the integer type,
  // infinity included, is undefined.
  if (count > 1'000'000) count = 1'000'000;
  return static_cast<std::uint32_t>(count);
}

}  // namespace cnc_gcode::arc
