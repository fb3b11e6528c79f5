/*
 * Checks the stored form of a surface map and the height model built from it. The file tests write
 * a map with to_bytes, parse it with json::parse and hand it to SurfaceMap::read, comparing bytes,
 * hash and error texts literally because the format is fixed. The model tests pass a map to
 * Surface::make and compare heights with a surface whose formula is known, or expect a refusal.
 * Each test builds its own maps, so the tests can run in any order.
 */
#include "job-library/surface_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>

#include "json/text.hpp"
#include "json/value.hpp"

#include "job-library/test_support.hpp"

namespace {

using job_library::test_support::shell;

namespace fs = std::filesystem;
using namespace job_library::surface_map;

// Version and units keep their defaults. The offsets 10, -2.5 and 0.125 are exact in binary, so
// their printed form in the byte test holds no rounding.
SurfaceMap map_of(std::vector<Point> points) {
  SurfaceMap m;
  m.probed_at = 1765843200123;
  m.probed_with = {"G55", {10, -2.5, 0.125}};
  m.points = std::move(points);
  return m;
}

// A 3 × 3 grid at 0, 10, 20 on both axes with z = x / 10 + y / 100 + 1.
SurfaceMap three_by_three() {
  // Y is the outer loop, so points lie row by row and index 3 * row + column finds one: index 8 is
  // (20, 20), which a later test erases.
  std::vector<Point> points;
  for (double y : {0.0, 10.0, 20.0})
    for (double x : {0.0, 10.0, 20.0}) points.push_back({x, y, x / 10 + y / 100 + 1});
  return map_of(points);
}

TEST(SurfaceMapFile, BytesAreCompactInTheFixedKeyOrder) {
  // The numbers cover the forms of the float writer: a whole number gets `.0`, 0.00001 stays
  // decimal, 1e16 and 1.5e-7 take an exponent, and NaN becomes null.
  SurfaceMap m = map_of({{0, 0, -0.5}, {12, 0.00001, 1e16}, {1.5e-7, 3, std::nan("")}});
  EXPECT_EQ(m.to_bytes(),
            R"({"version":1,"probedAt":1765843200123,"probedWith":{"wcs":"G55","wco":{"x":10.0,"y":-2.5,"z":0.125}},)"
            R"("units":"mm","points":[[0.0,0.0,-0.5],[12.0,0.00001,1e+16],[1.5e-7,3.0,null]]})");
}

TEST(SurfaceMapFile, TheFingerprintIsTheSha256OfTheFileAndReadingWritesTheSameBytes) {
  // The fixed seed gives the same points on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937_64 rng(110);
  std::uniform_real_distribution<double> coordinate(-300, 300);
  std::vector<Point> points;
  for (int i = 0; i < 200; ++i) points.push_back({coordinate(rng), coordinate(rng), coordinate(rng) / 100});
  // Neither 0.1 nor 1/3 is exact in binary, so both depend on the shortest round-trip form. The
  // infinity goes through the null path.
  points.push_back({0.1, 1.0 / 3.0, std::numeric_limits<double>::infinity()});
  const SurfaceMap m = map_of(points);

  const std::string name = m.fingerprint();
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The process number keeps test processes that run at the same time from sharing a file.
  const fs::path file = fs::path(::testing::TempDir()) / ("surface-map-" + std::to_string(getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum opens it. Binary mode keeps line-end translation away from the hashed
  // bytes.
  std::ofstream(file, std::ios::binary) << m.to_bytes();
  const std::string sum = shell("sha256sum " + file.string());
  fs::remove(file);
  if (sum.empty()) GTEST_SKIP() << "sha256sum is not available";
  // sha256sum prints the digest first and the file name after it, so the first 64 characters are
  // the digest.
  EXPECT_EQ(sum.substr(0, 64), name);

  auto parsed = json::parse(m.to_bytes());
  ASSERT_TRUE(parsed.has_value());
  auto back = SurfaceMap::read(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Infinity was written as null, is read back as NaN and is written as null again, so bytes and
  // name agree although the value in memory changed.
  EXPECT_EQ(back->to_bytes(), m.to_bytes());
  EXPECT_EQ(back->fingerprint(), name);
  // The point that could not be written as a number came back as not a number.
  EXPECT_TRUE(std::isnan(back->points.back().z));
  EXPECT_FALSE(same(*back, m));  // infinity was stored as null
  EXPECT_TRUE(same(*back, *back));
}

TEST(SurfaceMapFile, ReadingRefusesWithTheDocumentErrors) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"version":2,"points":"garbage"})", "newerVersion",
       "This surface map is version 2; this server reads up to version 1."},
      {R"({"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":[]})", "invalidDocument",
       "This surface map cannot be read: missing field `version`."},
      {R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"inch","points":[]})",
       "invalidDocument", "A surface map is kept in millimetres."},
      {R"({"version":"1","probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":[]})",
       "invalidDocument", "This surface map cannot be read: invalid type: string \"1\", expected u32."},
      {R"({"version":-1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":[]})",
       "invalidDocument", "This surface map cannot be read: invalid value: integer `-1`, expected u32."},
      {R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0]},"units":"mm","points":[]})",
       "invalidDocument",
       "This surface map cannot be read: invalid length 2, expected struct Xyz with 3 elements."},
      {R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":[[1,2]]})",
       "invalidDocument", "This surface map cannot be read: invalid length 2, expected an array of length 3."},
      {R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":[[1,2,"3"]]})",
       "invalidDocument", "This surface map cannot be read: invalid type: string \"3\", expected f64."},
      {R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":[0,0,0]},"units":"mm","points":{}})",
       "invalidDocument", "This surface map cannot be read: invalid type: map, expected a sequence."},
      {R"([1,1,{"wcs":"G54"},"mm",[]])", "invalidDocument",
       "This surface map cannot be read: missing field `wco`."},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // The text must be valid JSON, so that the error checked below comes from read and not from
    // the parser.
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = SurfaceMap::read(*v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }

  // The array form, integers for floats, version 0 and unknown keys all read.
  auto v = json::parse(R"([0,5,["G54",{"x":1,"y":2,"z":3,"w":4}],"mm",[[1,2,3],[4.5,5,6]]])");
  ASSERT_TRUE(v.has_value());
  auto r = SurfaceMap::read(*v);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Version 0 is accepted: the upper bound alone is tested.
  EXPECT_EQ(r->version, 0u);
  EXPECT_EQ(r->probed_with.wco, (job_library::schema::Xyz{1, 2, 3}));
  ASSERT_EQ(r->points.size(), 2u);
  EXPECT_EQ(r->points[1].x, 4.5);
}

TEST(SurfaceModel, AGridInterpolatesBilinearly) {
  auto s = Surface::make(three_by_three());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->has_grid());
  EXPECT_EQ(s->step_x(), 10);
  EXPECT_EQ(s->step_y(), 10);
  struct Case {
    double x, y, z;
  };
  // z = x/10 + y/100 + 1 is bilinear, so the table is exact everywhere inside.
  const Case cases[] = {{0, 0, 1}, {10, 10, 2.1}, {20, 20, 3.2}, {5, 0, 1.5}, {15, 20, 2.7}, {12.5, 7.5, 2.325}};
  // For (12.5, 7.5) the corners are 2, 3, 2.1 and 3.1. A quarter of the way in x gives 2.25 and
  // 2.35, and three quarters in y gives 2.325.
  for (const auto& c : cases) {
    auto h = s->height(c.x, c.y);
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(h->z, c.z, 1e-12) << c.x << ", " << c.y;
    EXPECT_EQ(h->distance, 0);
  }
  // 3 mm beyond the right edge: the height of the edge, at distance 3.
  auto h = s->height(23, 10);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->z, 3.1, 1e-12);
  EXPECT_DOUBLE_EQ(h->distance, 3);
  // The nearest place in the box is the corner (0, 0) with height 1, and the distance is the
  // straight one: the root of 9 + 16 is 5.
  h = s->height(-3, -4);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->z, 1, 1e-12);
  EXPECT_DOUBLE_EQ(h->distance, 5);
}

TEST(SurfaceModel, AMissingCornerFallsBackToThePlaneOfTheNearestPoints) {
  SurfaceMap m = three_by_three();
  m.points.erase(m.points.begin() + 8);  // (20, 20) never probed
  // The box still reaches 20 on both axes through (20, 10) and (10, 20), so (18, 18) is inside the
  // map but in a cell that lacks a corner.
  auto s = Surface::make(m);
  ASSERT_TRUE(s.has_value());
  // The plane fit is exact on a plane; with this surface the missing cell is
  // answered from (10,10), (20,10), (10,20), which give z = x/10 + y/100 + 1.
  auto h = s->height(18, 18);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->z, 1.8 + 0.18 + 1, 1e-12);
  // The other cells stay bilinear.
  EXPECT_NEAR(s->height(5, 5)->z, 1.55, 1e-12);
}

TEST(SurfaceModel, PointsShareAGridLineByTheirRoundedPosition) {
  // Halves go up, not away from zero: 10.0005 becomes 10.001 while -0.0005 becomes 0. The
  // comparison does not tell 0 from -0.
  EXPECT_EQ(round_to_micron(10.0004), 10.0);
  EXPECT_EQ(round_to_micron(10.0001), 10.0);
  EXPECT_EQ(round_to_micron(10.0005), 10.001);
  EXPECT_EQ(round_to_micron(-0.0005), 0.0);

  // Both left points round to x = 10, so the columns are 10 and 20 and the step is 10.
  auto shared = Surface::make(map_of({{10.0004, 0, 1}, {10.0001, 5, 2}, {20, 0, 3}, {20, 5, 4}}));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->step_x(), 10);
  // Here 10.0005 rounds to 10.001 and 10.0004 to 10, which makes three columns. The step is the
  // gap of 0.001, not the 9.999 beside it.
  auto apart = Surface::make(map_of({{10.0005, 0, 1}, {10.0004, 5, 2}, {20, 0, 3}, {20, 5, 4}}));
  ASSERT_TRUE(apart.has_value());
  EXPECT_NEAR(apart->step_x(), 0.001, 1e-12);
}

TEST(SurfaceModel, WithoutAGridThePlaneFitAnswers) {
  // Every x rounds to the same grid line, yet the points are not on one line.
  auto s = Surface::make(map_of({{0, 0, 0}, {0.0004, 10, 1}, {0, 20, 2}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_grid());
  // Both steps keep the default of 5 without a grid, even though the y values alone are 10 apart.
  EXPECT_EQ(s->step_x(), 5);
  EXPECT_EQ(s->step_y(), 5);
  EXPECT_NEAR(s->height(0.0004, 10)->z, 1, 1e-9);
  // The three points lie on the plane z = y / 10, which gives 0.5 at y = 5.
  EXPECT_NEAR(s->height(0, 5)->z, 0.5, 1e-9);
  // The box keeps the unrounded 0.0004 as its right edge; a rounded edge at 0 would give 3.0004.
  EXPECT_DOUBLE_EQ(s->height(3.0004, 20)->distance, 3);
}

TEST(SurfaceModel, MapsThatCannotAnswerAreRefused) {
  const double nan = std::nan("");
  // Eight of ten points finite: the model keeps eight.
  std::vector<Point> ten;
  // Fills the places (0, 0) to (1, 2) row by row, three to a row, so the points are not on one
  // line.
  for (int i = 0; i < 8; ++i) ten.push_back({double(i % 3), double(i / 3), double(i)});
  // A bad value in x and one in z each make a point unusable.
  ten.push_back({nan, 1, 1});
  ten.push_back({1, 1, std::numeric_limits<double>::infinity()});
  auto s = Surface::make(map_of(ten));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->points().size(), 8u);

  // Dropping the NaN point leaves two, and too few points is reported although two points also lie
  // on a line.
  EXPECT_EQ(Surface::make(map_of({{0, 0, 0}, {1, 1, 1}, {nan, 0, 0}})).error(), Unusable::TooFewPoints);
  EXPECT_EQ(Surface::make(map_of({})).error(), Unusable::TooFewPoints);
  // Three points on one line (same x), and a diagonal that spans a grid.
  EXPECT_EQ(Surface::make(map_of({{5, 0, 0}, {5, 10, 1}, {5, 20, 2}})).error(), Unusable::OnOneLine);
  // Four distinct x and four distinct y values would make grid lines, yet the points are on one
  // line in X/Y. The odd last height does not matter.
  EXPECT_EQ(Surface::make(map_of({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 0}})).error(), Unusable::OnOneLine);
  EXPECT_EQ(phrase(Unusable::TooFewPoints), "the map has fewer than three probed points");
}

}  // namespace
