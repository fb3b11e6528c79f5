#include "job-library/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "../../bench/job_library/generator.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include "job-library/test_support.hpp"

namespace {

using job_library::test_support::shell;

namespace fs = std::filesystem;
using job_library::line::Line;
using job_library::surface::SurfaceCorrection;
using namespace job_library::surface_map;

// A probe grid from `from` to `to` on both axes, `step` apart, heights f(x, y).
Surface grid(double from, double to, double step, const std::function<double(double, double)>& f) {
  SurfaceMap m;
  for (double y = from; y <= to + 1e-9; y += step)
    for (double x = from; x <= to + 1e-9; x += step) m.points.push_back({x, y, f(x, y)});
  return *Surface::make(m);
}

using Lines = std::vector<std::string>;

struct Output {
  Lines texts;
  std::vector<job_library::schema::Warning> warnings;
};

Output run(SurfaceCorrection stage, const Lines& in, std::uint32_t kind = 0) {
  Output r;
  std::uint64_t n = 0;
  for (const auto& l : in) {
    std::vector<Line> out;
    stage.push(Line{l, kind, 1, ++n}, out);
    for (auto& o : out) {
      EXPECT_EQ(o.source_line, n);
      r.texts.push_back(o.text);
    }
  }
  r.warnings = stage.warnings();
  return r;
}

Surface flat(double z = 0) {
  return grid(-100, 200, 10, [z](double, double) { return z; });
}

TEST(SurfaceCorrection, CorrectsKnownMovesAndCutsThemEveryHalfStep) {
  // Height 1 everywhere: Z is raised by 1 and long moves are cut every 5 mm.
  Output r = run(SurfaceCorrection(flat(1)), {"G0 X0 Y0", "G0 Z5", "G1 Z-1 F100 (plunge)", "G1 X20 (cut)", "G0 X30"});
  const Lines expected = {
      "G0 X0 Y0",          // before the first Z: passed and counted
      "G0 Z6",             // the first known move: one point
      "G1 Z1 F100",        // 6 mm down: cut at 5 mm
      "G1 X0 Y0 Z0",       // later lines name X, Y and Z
      "G1 X5",             // the first line keeps its words, Z unchanged needs none
      "G1 X10 Y0 Z0",
      "G1 X15 Y0 Z0",
      "G1 X20 Y0 Z0",
      "G0 X25",            // a rapid is cut into G0 lines
      "G0 X30 Y0 Z0",
  };
  EXPECT_EQ(r.texts, expected);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].kind, "notCorrectedBeforeFirstZ");
  EXPECT_EQ(r.warnings[0].message, "1 moves before the program gives a Z are not corrected, from line 1.");

  // G1 X100 from X0 over a 10 mm grid: twenty lines 5 mm apart.
  r = run(SurfaceCorrection(grid(-10, 110, 10, [](double x, double) { return x / 100; })),
          {"G0 X0 Y0 Z0", "G1 X100 F500"});
  ASSERT_EQ(r.texts.size(), 21u);
  EXPECT_EQ(r.texts[1], "G1 X5 Z0.05 F500");
  EXPECT_EQ(r.texts[2], "G1 X10 Y0 Z0.1");
  EXPECT_EQ(r.texts[20], "G1 X100 Y0 Z1");
}

TEST(SurfaceCorrection, ArcsBecomeSegmentsAndInverseTimeFeedsAreShared) {
  Output r = run(SurfaceCorrection(flat(0.5)), {"G0 X0 Y0 Z0", "G93 G2 X10 Y0 I5 J0 F2", "X20 Y0 I5 J0 F2"});
  // A half circle of radius 5 (length 15.7) cut at most 5 mm per segment and
  // within 0.002 mm: 56 segments, each with its share of the feed.
  std::size_t with_f = 0;
  for (std::size_t i = 1; i < r.texts.size(); ++i) with_f += r.texts[i].find(" F") != std::string::npos;
  EXPECT_EQ(with_f, r.texts.size() - 1);
  EXPECT_EQ(r.texts[1].rfind("G93 G1 X", 0), 0u) << r.texts[1];
  EXPECT_EQ(r.texts[1].find('I'), std::string::npos);
  // The next arc relies on the modal G2, which the segments replaced by G1.
  bool restored = false;
  for (const auto& t : r.texts) restored = restored || t.rfind("G1 X", 0) == 0;
  EXPECT_TRUE(restored);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0].kind, "arcsSplit");
  EXPECT_EQ(r.warnings[0].message, "2 arcs are cut into straight segments to follow the surface, from line 2.");
  EXPECT_EQ(json::to_compact(r.warnings[0].extra), R"({"count":2,"line":2,"planes":["G17"]})");
}

TEST(SurfaceCorrection, MovesThatCannotBeCorrectedAreCountedByWhy) {
  const Lines in = {
      "G0 X0 Y0 Z0",     // 1 corrected
      "G53 G0 Z0",       // 2 machine coordinates: Z unknown
      "G1 X5 F100",      // 3 counted after machine coordinates
      "X6",              // 4 counted
      "G0 Z1",           // 5 Z again: corrected
      "G43.1 Z1.5",      // 6 tool offset
      "G1 X7",           // 7 counted after the tool offset
      "G0 Z2",           // 8 corrected
      "G38.2 Z-10 F50",  // 9 probing: Z unknown, not counted
      "G1 X8",           // 10 uncorrected, no tally
      "G0 Z3",           // 11
      "G91",             // 12
      "G1 X1",           // 13 relative
      "Y1 Z1",           // 14 relative
      "G90",             // 15
      "G1 X103.25 Y0",   // 16 outside the map by 3.25 mm
  };
  Output r = run(SurfaceCorrection(grid(0, 100, 10, [](double, double) { return 0.25; })), in);
  EXPECT_EQ(r.texts[2], "G1 X5 F100");
  EXPECT_EQ(r.texts[3], "X6");
  EXPECT_EQ(r.texts[9], "G1 X8");
  ASSERT_EQ(r.warnings.size(), 4u);
  EXPECT_EQ(r.warnings[0].kind, "relativeNotCorrected");
  EXPECT_EQ(r.warnings[0].message, "2 lines in relative distances (G91) are not corrected, from line 13.");
  EXPECT_EQ(r.warnings[1].kind, "outsideMap");
  EXPECT_EQ(r.warnings[1].message,
            "1 lines go outside the map, up to 3.3 mm, from line 16: they take the height of its edge.");
  EXPECT_EQ(json::to_compact(r.warnings[1].extra), R"({"count":1,"distance":3.25,"line":16,"pieces":[1]})");
  EXPECT_EQ(r.warnings[2].kind, "notCorrectedAfterMachineCoordinates");
  EXPECT_EQ(r.warnings[2].message,
            "2 moves after a line in machine coordinates (G53) are not corrected until the program gives a Z again, "
            "from line 3.");
  EXPECT_EQ(json::to_compact(r.warnings[2].extra), R"({"count":2,"line":3})");
  EXPECT_EQ(r.warnings[3].kind, "notCorrectedAfterToolOffset");
  EXPECT_EQ(r.warnings[3].message,
            "1 moves after a tool length offset change (G43.1, G49) are not corrected until the program gives a Z "
            "again, from line 7.");
  for (const auto& w : r.warnings) EXPECT_EQ(w.operation, "surfaceMap");

  // Link lines are corrected when they can be, never counted as uncorrected,
  // and count as piece 0 and line 0 outside the map.
  Output links = run(SurfaceCorrection(grid(0, 100, 10, [](double, double) { return 0; })),
                  {"G53 G0 Z-5", "G0 X0 Y0", "G0 X120 Y0 Z1"}, job_library::line::link_line);
  ASSERT_EQ(links.warnings.size(), 1u);
  EXPECT_EQ(json::to_compact(links.warnings[0].extra), R"({"count":1,"distance":20.0,"line":0,"pieces":[0]})");
}

TEST(SurfaceCorrection, AMoveWithoutHeightIsCountedAndWarned) {
  // A hole in the grid whose nearest points are a duplicated probe: the plane
  // through them cannot be found, so the move there is left as it is.
  SurfaceMap m;
  for (double y : {0.0, 10.0, 20.0})
    for (double x : {0.0, 10.0, 20.0})
      if (!(x == 20 && y == 20)) m.points.push_back({x, y, 0});
  m.points.push_back({19, 19, 0});
  m.points.push_back({19, 19, 0});
  auto s = Surface::make(m);
  ASSERT_TRUE(s.has_value());
  Output r = run(SurfaceCorrection(*s), {"G0 X15 Y15 Z0", "G1 X19 Y19 Z-1 F100"});
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].kind, "notCorrectedWithoutHeight");
  EXPECT_EQ(r.warnings[0].message,
            "2 moves get no height from the map (its nearest probed points lie on one line) and are not corrected, "
            "from line 1.");
  EXPECT_EQ(r.texts, (Lines{"G0 X15 Y15 Z0", "G1 X19 Y19 Z-1 F100"}));
}

TEST(SurfaceCorrection, OnAPlanarMapEveryPointIsRaisedByThePlane) {
  if (shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const fs::path dir = fs::path(::testing::TempDir()) / ("surface-check-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto plane = [](double x, double y) { return 0.3 + 0.004 * x - 0.0025 * y; };
  for (auto kind : {bench_programs::Kind::cam2d, bench_programs::Kind::finishing3d}) {
    SurfaceCorrection stage(grid(-200, 200, 8, plane));
    bench_programs::Generator g(kind, 6000, 23);
    std::ofstream source(dir / "source.nc"), product(dir / "product.nc");
    std::string l;
    std::uint64_t n = 0;
    while (g.next(l)) {
      source << l << '\n';
      std::vector<Line> out;
      stage.push(Line{l, 0, 1, ++n}, out);
      for (const auto& o : out) product << o.source_line << '\t' << o.text << '\n';
    }
    source.close();
    product.close();
    const std::string script = std::string(VANTREL_SOURCE_DIR) + "/libs/job-library/checks/surface_check.py";
    const std::string report = shell(fmt::format("python3 {} {} {} 0.3 0.004 -0.0025 4", script,
                                                 (dir / "source.nc").string(), (dir / "product.nc").string()));
    std::size_t checked = 0, off = 1;
    ASSERT_EQ(std::sscanf(report.c_str(), "checked %zu points, %zu off", &checked, &off), 2) << report;
    EXPECT_EQ(off, 0u) << report;
    EXPECT_GT(checked, 5000u) << report;
  }
  fs::remove_all(dir);
}

}  // namespace
