/*
 * Builds arcs from hand-made G2 and G3 words and checks the geometry that comes out: centre,
 * radius, signed sweep, intermediate points, bounding box and segment count. Two helpers write the
 * words in centre form or radius form, and the tests run tables of cases through `Arc::make`, then
 * query the result. The accepted and refused tables together pin both sides of the radius check.
 * An arc is dereferenced after an ASSERT on it, because reading the value of a failed result is
 * undefined.
 */
#include "cnc-gcode/arc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using namespace cnc_gcode::arc;

namespace {

constexpr double pi = std::numbers::pi;

ArcWords centre(std::optional<double> i, std::optional<double> j, bool clockwise,
                std::array<bool, 3> axes = {true, true, false}, std::optional<double> k = {}) {
  ArcWords w;
  w.offsets = {i, j, k};
  w.clockwise = clockwise;
  w.axes = axes;
  return w;
}

// Leaves I, J and K empty. The sign of `r` matters: a negative value selects the sweep longer than
// half a turn.
ArcWords by_radius(double r, bool clockwise, std::array<bool, 3> axes = {true, true, false}) {
  ArcWords w;
  w.radius = r;
  w.clockwise = clockwise;
  w.axes = axes;
  return w;
}

// `center` follows the plane's axis order, not X before Y: for ZX it is Z then X, for YZ it is Y
// then Z.
struct Good {
  std::string name;
  Plane plane;
  bool inches;
  Point start, end;
  ArcWords words;
  std::array<double, 2> center;
  double radius;
  double travel;
};

TEST(Arc, BuildsCentreRadiusAndTravel) {
  // With G3 from (5,0) to (0,5), R-5 puts the centre at (5,5): the start lies below it and the end
  // to its left, so the counter-clockwise sweep is three quarters, 1.5π. R5 puts the centre at
  // (0,0) and sweeps 0.5π. In the first ZX case K-10 moves the centre from Z10 to Z0, and turning
  // from +Z to +X is the positive quarter.
  const std::vector<Good> cases = {
      {"G2 R5 half turn", Plane::XY, false, {0, 0, 0}, {10, 0, 0}, by_radius(5, true), {5, 0}, 5, -pi},
      {"G3 R5 half turn", Plane::XY, false, {0, 0, 0}, {10, 0, 0}, by_radius(5, false), {5, 0}, 5, pi},
      {"G3 R-5 on a quarter chord takes the long way", Plane::XY, false, {5, 0, 0}, {0, 5, 0},
       by_radius(-5, false), {5, 5}, 5, 1.5 * pi},
      {"G3 R5 on a quarter chord takes the short way", Plane::XY, false, {5, 0, 0}, {0, 5, 0},
       by_radius(5, false), {0, 0}, 5, 0.5 * pi},
      {"full circle by centre", Plane::XY, false, {0, 0, 0}, {0, 0, 0},
       centre(5, 0, false), {5, 0}, 5, 2 * pi},
      {"full clockwise circle", Plane::XY, false, {1, 1, 0}, {1, 1, 0},
       centre(0, -2, true), {1, -1}, 2, -2 * pi},
      {"missing J counts as 0", Plane::XY, false, {0, 0, 0}, {20, 0, 0},
       centre(10, std::nullopt, true), {10, 0}, 10, -pi},
      {"quarter in ZX uses K and I", Plane::ZX, false, {0, 0, 10}, {10, 0, 0},
       centre(0, std::nullopt, false, {true, false, true}, -10), {0, 0}, 10, 0.5 * pi},
      {"the other way round in ZX", Plane::ZX, false, {10, 0, 0}, {0, 0, 10},
       centre(-10, std::nullopt, false, {true, false, true}, 0), {0, 0}, 10, 1.5 * pi},
      {"quarter in YZ uses J and K", Plane::YZ, false, {0, 10, 0}, {0, 0, 10},
       centre(std::nullopt, -10, false, {false, true, true}, 0), {0, 0}, 10, 0.5 * pi},
      {"helix keeps the plane geometry", Plane::XY, false, {0, 0, 0}, {10, 0, -3},
       centre(5, 0, false, {true, false, true}), {5, 0}, 5, pi},
      {"end radius off by 0.004 mm", Plane::XY, false, {0, 0, 0}, {10.004, 0, 0},
       centre(5, 0, false), {5, 0}, 5, pi},
      {"off by 0.006 mm on a radius of 100", Plane::XY, false, {0, 0, 0}, {200.006, 0, 0},
       centre(100, 0, false), {100, 0}, 100, pi},
  };
  for (const auto& c : cases) {
    const auto arc = Arc::make(c.plane, c.inches, c.start, c.end, c.words);
    ASSERT_TRUE(arc) << c.name;
    EXPECT_NEAR(arc->center[0], c.center[0], 1e-9) << c.name;
    EXPECT_NEAR(arc->center[1], c.center[1], 1e-9) << c.name;
    EXPECT_NEAR(arc->radius, c.radius, 1e-9) << c.name;
    EXPECT_NEAR(arc->travel, c.travel, 1e-3) << c.name;
    // The ends are compared exactly: `make` must keep the caller's points even when the end lies
    // slightly off the circle, as in the 0.004 mm case.
    EXPECT_EQ(arc->start, c.start) << c.name;
    EXPECT_EQ(arc->end, c.end) << c.name;
    // The circle first and the angle after give exactly the same arc.
    auto parts = Arc::circle(c.plane, c.inches, c.start, c.end, c.words);
    ASSERT_TRUE(parts) << c.name;
    // A zero sweep marks an arc whose angle is still to be filled in; a finished arc has a nonzero
    // one.
    EXPECT_EQ(parts->travel, 0) << c.name;
    EXPECT_EQ(parts->center, arc->center) << c.name;
    EXPECT_EQ(parts->radius, arc->radius) << c.name;
    parts->sweep(c.words.clockwise);
    EXPECT_EQ(parts->travel, arc->travel) << c.name;
    // Compared after `sweep`, since the box depends on which quarter points the angle passes.
    EXPECT_EQ(parts->extents(), arc->extents()) << c.name;
  }
}

TEST(Arc, RefusesWhatTheControllerRefuses) {
  struct Bad {
    std::string name;
    Plane plane;
    bool inches;
    Point start, end;
    ArcWords words;
    ArcError want;
  };
  // R4 cannot span a chord of 10, as its diameter is 8. The end at 10.006 with I5 has radius
  // 5.006, so 0.006 is refused here, though the same error passes on a radius of 100. On a radius
  // of 1000 an error of 0.6 is still too much, so the allowance does not grow without limit. In
  // inches, an error of 0.004 is about 0.1 mm.
  const std::vector<Bad> cases = {
      {"R too short", Plane::XY, false, {0, 0, 0}, {10, 0, 0}, by_radius(4, true), ArcError::Invalid},
      {"full circle by R", Plane::XY, false, {0, 0, 0}, {0, 0, 0}, by_radius(5, false),
       ArcError::Invalid},
      {"R with ends meeting in the plane", Plane::XY, false, {0, 0, 0}, {0, 0, 5},
       by_radius(5, false, {true, true, true}), ArcError::Invalid},
      {"off by 0.006 mm on a radius of 5", Plane::XY, false, {0, 0, 0}, {10.006, 0, 0},
       centre(5, 0, false), ArcError::Invalid},
      {"off by more than 0.5 mm on a large radius", Plane::XY, false, {0, 0, 0}, {2000.6, 0, 0},
       centre(1000, 0, false), ArcError::Invalid},
      {"inches scale the check", Plane::XY, true, {0, 0, 0}, {2.004, 0, 0}, centre(1, 0, false),
       ArcError::Invalid},
      {"only Z named in XY", Plane::XY, false, {0, 0, 0}, {0, 0, 1},
       centre(1, 0, true, {false, false, true}), ArcError::NoAxisWord},
      {"no offset and no R", Plane::XY, false, {0, 0, 0}, {10, 0, 0},
       centre(std::nullopt, std::nullopt, true, {true, false, false}), ArcError::NoOffset},
      {"K alone is no offset in XY", Plane::XY, false, {0, 0, 0}, {10, 0, 0},
       centre(std::nullopt, std::nullopt, true, {true, false, false}, 3.0), ArcError::NoOffset},
      {"X alone is no axis word in YZ", Plane::YZ, false, {0, 0, 0}, {1, 0, 0},
       centre(std::nullopt, 1, true, {true, false, false}), ArcError::NoAxisWord},
  };
  for (const auto& c : cases) {
    const auto arc = Arc::make(c.plane, c.inches, c.start, c.end, c.words);
    ASSERT_FALSE(arc) << c.name;
    EXPECT_EQ(arc.error(), c.want) << c.name;
  }
  // The same numbers in millimetres pass.
  EXPECT_TRUE(Arc::make(Plane::XY, false, {0, 0, 0}, {2.004, 0, 0}, centre(1, 0, false)));
}

TEST(Arc, RadiusWinsOverOffsets) {
  // I1 J1 alone would put the centre at (1,1); the expected X of 5 is the midpoint of the chord,
  // which R5 gives.
  ArcWords w = by_radius(5, true);
  w.offsets = {1, 1, std::nullopt};
  const auto arc = Arc::make(Plane::XY, false, {0, 0, 0}, {10, 0, 0}, w);
  ASSERT_TRUE(arc);
  EXPECT_NEAR(arc->center[0], 5, 1e-12);
}

TEST(Arc, PointsFollowTheCircleAndEndExactly) {
  // A quarter turn about the origin that also climbs 4 in Z, so each point checks both the
  // rotation and the linear share.
  const auto arc = Arc::make(Plane::XY, false, {10, 0, 0}, {0, 10, 4}, centre(-10, 0, false,
                                                                              {true, true, true}));
  ASSERT_TRUE(arc);
  struct Case {
    std::uint64_t i, n;
    Point want;
  };
  // Halfway through the quarter, at 45 degrees, both coordinates are 10/√2, about 7.071, and Z has
  // reached 2.
  const double h = 10 / std::sqrt(2.0);
  // Step 2 of 4 and step 1 of 2 must agree. Steps past the end, and n = 0, give the end point, so
  // no step angle is needed for them.
  const std::vector<Case> cases = {
      {0, 4, {10, 0, 0}}, {2, 4, {h, h, 2}}, {1, 2, {h, h, 2}}, {4, 4, {0, 10, 4}},
      {9, 4, {0, 10, 4}}, {0, 0, {0, 10, 4}},
  };
  for (const auto& c : cases) {
    const Point p = arc->point(c.i, c.n);
    EXPECT_NEAR(p.x, c.want.x, 1e-9) << c.i << "/" << c.n;
    EXPECT_NEAR(p.y, c.want.y, 1e-9) << c.i << "/" << c.n;
    EXPECT_NEAR(p.z, c.want.z, 1e-9) << c.i << "/" << c.n;
  }
  // The last step is the end point bit for bit, even where the rotation is not.
  Arc off = *arc;
  // Nudges the end off the computed circle by amounts far below the 1e-9 used above; only
  // returning the stored end passes the exact comparison.
  off.end = {1e-17, 10.000000000000002, 4};
  EXPECT_EQ(off.point(7, 7), off.end);

  // The plane's axes rotate; the linear axis of ZX is Y.
  const auto zx = Arc::make(Plane::ZX, false, {0, 0, 10}, {10, 6, 0},
                            centre(std::nullopt, std::nullopt, false, {true, true, true}, -10));
  ASSERT_TRUE(zx);
  const Point mid = zx->point(1, 2);
  EXPECT_NEAR(mid.z, h, 1e-9);
  EXPECT_NEAR(mid.x, h, 1e-9);
  EXPECT_NEAR(mid.y, 3, 1e-12);
}

TEST(Arc, ExtentsCoverTheQuarterPointsPassed) {
  struct Case {
    std::string name;
    Point start, end;
    ArcWords words;
    Box want;
  };
  // The small arc has radius √101, about 10.05. Counter-clockwise it crosses only the top, so Y
  // reaches √101 while X stays within its ends. Clockwise it crosses the right, bottom and left,
  // so those sides reach √101 and the top stays at 10.
  const std::vector<Case> cases = {
      {"counter-clockwise quarter", {10, 0, 0}, {0, 10, 0}, centre(-10, 0, false),
       {{0, 0, 0}, {10, 10, 0}}},
      {"clockwise three quarters", {10, 0, 0}, {0, 10, 0}, centre(-10, 0, true),
       {{-10, -10, 0}, {10, 10, 0}}},
      {"full circle with a helix", {10, 0, 0}, {10, 0, -2}, centre(-10, 0, false, {true, true, true}),
       {{-10, -10, -2}, {10, 10, 0}}},
      {"small arc over the top", {1, 10, 0}, {-1, 10, 0}, centre(-1, -10, false),
       {{-1, 10, 0}, {1, std::sqrt(101.0), 0}}},
      {"small arc clockwise around the bottom", {1, 10, 0}, {-1, 10, 0}, centre(-1, -10, true),
       {{-std::sqrt(101.0), -std::sqrt(101.0), 0}, {std::sqrt(101.0), 10, 0}}},
  };
  for (const auto& c : cases) {
    const auto arc = Arc::make(Plane::XY, false, c.start, c.end, c.words);
    ASSERT_TRUE(arc) << c.name;
    const Box box = arc->extents();
    for (auto [got, want] : {std::pair{box.min.x, c.want.min.x}, {box.min.y, c.want.min.y},
                             {box.min.z, c.want.min.z}, {box.max.x, c.want.max.x},
                             {box.max.y, c.want.max.y}, {box.max.z, c.want.max.z}}) {
      EXPECT_NEAR(got, want, 1e-9) << c.name;
    }
  }
}

TEST(Arc, SegmentsByToleranceAndLength) {
  // The arc is filled in by hand: the cases set radius and sweep directly, so values that `make`
  // would not produce, such as a NaN sweep, can be tried.
  Arc arc;
  arc.radius = 10;
  arc.travel = pi;
  struct Case {
    double tolerance;
    std::optional<double> length;
    double radius, travel;
    std::uint32_t want;
  };
  // With radius 10 and tolerance 0.002 a chord may span 2·acos(1 − 0.0002), about 0.04 rad, and π
  // / 0.04 = 78.5 rounds up to 79. A length limit of 0.1 divides the 31.42 long arc into 315, and
  // the larger count wins. A tolerance of 0 sets no limit of its own.
  const std::vector<Case> cases = {
      {0.002, std::nullopt, 10, pi, 79},
      {0.002, 0.1, 10, pi, 315},
      {0.002, 100.0, 10, pi, 79},   // the longer limit does not lower the count
      {0.002, 0.0, 10, -pi, 79},    // a zero length is no limit; the sign of travel does not matter
      {0, std::nullopt, 10, pi, 1},
      {0, 1.0, 10, pi, 32},
      {0.002, std::nullopt, 0, pi, 1},
      {50, std::nullopt, 10, pi, 1},  // tolerance beyond the radius
      {1e-12, 1e-9, 1e6, 2 * pi, 1'000'000},
      {0.002, std::nullopt, 10, std::nan(""), 1},
  };
  for (const auto& c : cases) {
    arc.radius = c.radius;
    arc.travel = c.travel;
    // The -1 in the message stands for an absent length limit, to tell it from the case with
    // length 0.
    EXPECT_EQ(arc.segments(c.tolerance, c.length), c.want)
        << c.tolerance << " " << c.length.value_or(-1) << " " << c.radius << " " << c.travel;
  }
}

}  // namespace
