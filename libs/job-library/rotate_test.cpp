#include "job-library/rotate.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>

#include "../../bench/job_library/generator.hpp"
#include "cnc-gcode/js_number.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include "job-library/test_support.hpp"

namespace {

using job_library::test_support::shell;

namespace fs = std::filesystem;
using job_library::line::Line;
using job_library::rotate::Rotate;

Rotate by(double degrees, double px = 0, double py = 0) {
  const double r = degrees * std::numbers::pi / 180;
  return Rotate(std::cos(r), std::sin(r), {px, py});
}

std::vector<std::string> run(Rotate& stage, const std::vector<std::string>& lines, std::uint32_t piece = 1) {
  std::vector<std::string> texts;
  std::uint64_t n = 0;
  for (const auto& l : lines) {
    std::vector<Line> out;
    stage.push(Line{l, 0, piece, ++n}, out);
    for (auto& o : out) {
      EXPECT_EQ(o.source_line, n);
      EXPECT_EQ(o.piece, piece);
      texts.push_back(o.text);
    }
  }
  return texts;
}

using Lines = std::vector<std::string>;

TEST(RotateStage, TurnsMovesAndKeepsWhatNeedsNoChange) {
  struct Case {
    double degrees;
    Lines in;
    Lines out;
  };
  const Case cases[] = {
      // From a known position, X alone turns into X and Y.
      {90, {"G0 X0 Y0", "G1 X10"}, {"G0 X0 Y0", "G1 X0 Y10"}},
      // A word that already holds the turned value keeps its text.
      {0, {"G0 X10.000 Y0 (start)", "G1 X20.0 Y5"}, {"G0 X10.000 Y0 (start)", "G1 X20.0 Y5"}},
      // Lines with only Z, F or M words pass byte for byte, comments included.
      {30, {"G0 X1 Y1", "G1 Z-1 (plunge)", "F300 ; feed", "M8", "%msg hi"},
       {"G0 X0.366 Y1.366", "G1 Z-1 (plunge)", "F300 ; feed", "M8", "%msg hi"}},
      // Inches print four decimals.
      {90, {"G20 G0 X1 Y0", "G1 X2"}, {"G20 G0 X0 Y1", "G1 X0 Y2"}},
      // Relative moves turn their increments.
      {90, {"G91 G1 X5 F100", "Y2"}, {"G91 G1 X0 Y5 F100", "X-2 Y0"}},
      // An I/J arc turns its end and its centre offsets.
      {90, {"G0 X0 Y0", "G2 X10 Y0 I5 J0"}, {"G0 X0 Y0", "G2 X0 Y10 I0 J5"}},
      // Machine coordinates are left as they are.
      {45, {"G0 X0 Y0", "G53 G0 Z-5", "G53 X10 Y10"}, {"G0 X0 Y0", "G53 G0 Z-5", "G53 X10 Y10"}},
      // G10 and G92 lines are data, not moves.
      {45, {"G0 X0 Y0", "G92 X5 Y5", "G10 L20 P1 X0"}, {"G0 X0 Y0", "G92 X5 Y5", "G10 L20 P1 X0"}},
  };
  for (const auto& c : cases) {
    Rotate stage = by(c.degrees);
    EXPECT_EQ(run(stage, c.in), c.out) << c.in.back();
  }
}

// The words of a line as the controller reads them.
std::map<char, double> words_of(const std::string& line) {
  std::map<char, double> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char letter = line[i++];
    std::size_t used = 0;
    if (std::isalpha(static_cast<unsigned char>(letter)) && i < line.size()) {
      const double v = std::stod(line.substr(i), &used);
      if (letter != 'G') out[letter] = v;
      else if (v == 20 || v == 21) out['U'] = v;
      else if (v == 90 || v == 91) out['D'] = v;
    }
    i += used;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  return out;
}

struct Xy {
  double x = 0;
  double y = 0;
};

// Where a line leaves the tool, from `at`, in absolute or relative distances.
Xy moved(Xy at, const std::map<char, double>& w, bool relative) {
  if (w.contains('X')) at.x = relative ? at.x + w.at('X') : w.at('X');
  if (w.contains('Y')) at.y = relative ? at.y + w.at('Y') : w.at('Y');
  return at;
}

// The centre of the circle of radius |r| through `s` and `e` that a G2 (or G3)
// with R = r follows: on the side of the chord that makes a positive R the
// shorter way round.
Xy r_centre(Xy s, Xy e, double r, bool clockwise) {
  const Xy m{(s.x + e.x) / 2, (s.y + e.y) / 2};
  const double chord = std::hypot(e.x - s.x, e.y - s.y);
  const double h = std::sqrt(std::max(0.0, r * r - chord * chord / 4));
  // The unit normal to the right of the way from s to e.
  const Xy right{(e.y - s.y) / chord, -(e.x - s.x) / chord};
  const bool on_right = clockwise == (r > 0);
  return on_right ? Xy{m.x + right.x * h, m.y + right.y * h} : Xy{m.x - right.x * h, m.y - right.y * h};
}

TEST(RotateStage, WritesARadiusArcWithItsTurnedCentre) {
  struct Case {
    double degrees;
    Xy pivot;
    Lines in;  // the last line is the R arc
  };
  const Case cases[] = {
      {30, {0, 0}, {"G0 X0 Y0", "G2 X100 Y0 R50"}},  // a half circle
      {30, {0, 0}, {"G0 X0 Y0", "G3 X100 Y0 R50"}},
      {17.3, {10, 20}, {"G0 X5 Y5", "G2 X35 Y12 R20"}},
      {17.3, {10, 20}, {"G0 X5 Y5", "G2 X35 Y12 R-20"}},
      {-62.5, {-4, 7}, {"G0 X12.5 Y-3", "G3 X40 Y8 R16.7 F300"}},
      {-62.5, {-4, 7}, {"G0 X12.5 Y-3", "G3 X40 Y8 R-16.7 F300"}},
      {123, {1, 1}, {"G0 X0 Y0 Z1", "G2 X3.2 Z-1 R1.9"}},  // a helix, one axis named
      {45, {0, 0}, {"G20 G0 X1 Y1", "G3 X3 Y2 R1.5"}},
      {45, {0, 0}, {"G20 G0 X1 Y1", "G2 X3 Y2 R-1.5"}},
      {71, {30, 30}, {"G0 X7 Y9", "G91 G1 X3.3 Y1.1", "G2 X20 Y-4 R12"}},
      {71, {30, 30}, {"G0 X7 Y9", "G91 G1 X3.3 Y1.1", "G3 X20 Y-4 R-12"}},
  };
  const auto turn = [](Xy p, Xy pivot, double degrees) {
    const double a = degrees * std::numbers::pi / 180;
    const double dx = p.x - pivot.x, dy = p.y - pivot.y;
    return Xy{pivot.x + dx * std::cos(a) - dy * std::sin(a), pivot.y + dx * std::sin(a) + dy * std::cos(a)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.back());
    Rotate stage = by(c.degrees, c.pivot.x, c.pivot.y);
    const Lines out = run(stage, c.in);
    ASSERT_EQ(out.size(), c.in.size());
    // Follow the source and the product as the controller would.
    Xy source, product;
    bool relative = false, inches = false;
    for (std::size_t k = 0; k + 1 < out.size(); ++k) {
      const auto sw = words_of(c.in[k]);
      if (sw.contains('D')) relative = sw.at('D') == 91;
      if (sw.contains('U')) inches = sw.at('U') == 20;
      source = moved(source, sw, relative);
      product = moved(product, words_of(out[k]), relative);
    }
    const auto sw = words_of(c.in.back());
    if (sw.contains('D')) relative = sw.at('D') == 91;
    const auto pw = words_of(out.back());
    ASSERT_FALSE(pw.contains('R')) << out.back();
    ASSERT_TRUE(pw.contains('I') && pw.contains('J')) << out.back();
    const double scale = inches ? 25.4 : 1;
    const Xy source_end = moved(source, sw, relative);
    const Xy product_end = moved(product, pw, relative);
    const Xy written{product.x + pw.at('I'), product.y + pw.at('J')};
    const bool clockwise = c.in.back().find("G2") != std::string::npos;
    const Xy centre = r_centre(source, source_end, sw.at('R'), clockwise);
    Xy expected;
    if (relative) {
      // The offset from wherever the tool stands, turned.
      const Xy offset = turn({centre.x - source.x, centre.y - source.y}, {0, 0}, c.degrees);
      expected = {product.x + offset.x, product.y + offset.y};
    } else {
      const Xy t = turn({centre.x * scale, centre.y * scale}, c.pivot, c.degrees);
      expected = {t.x / scale, t.y / scale};
      // The end stays where turning puts it, as printed.
      const Xy end = turn({source_end.x * scale, source_end.y * scale}, c.pivot, c.degrees);
      EXPECT_NEAR(product_end.x, end.x / scale, inches ? 5.1e-5 : 5.1e-4);
      EXPECT_NEAR(product_end.y, end.y / scale, inches ? 5.1e-5 : 5.1e-4);
    }
    EXPECT_NEAR(written.x, expected.x, 1e-6) << out.back();
    EXPECT_NEAR(written.y, expected.y, 1e-6) << out.back();
    const double at_start = std::hypot(product.x - written.x, product.y - written.y);
    const double at_end = std::hypot(product_end.x - written.x, product_end.y - written.y);
    EXPECT_NEAR(at_start, std::fabs(sw.at('R')), inches ? 1e-4 : 1e-3);
    // Only the rounding of the two printed ends parts them.
    EXPECT_LE(std::fabs(at_start - at_end), inches ? 1.5e-4 : 1.5e-3) << out.back();
  }
  // Words that make no arc are left for the controller to refuse as it
  // refuses the source: the radius is not lengthened to fit.
  Rotate stage = by(30);
  const Lines out = run(stage, {"G0 X0 Y0", "G2 X10 Y0 R4"});
  EXPECT_NE(out[1].find(" R4"), std::string::npos) << out[1];
}

TEST(RotateStage, CutsArcsOutsideTheXYPlaneAndRestoresTheArcMode) {
  Rotate stage = by(30, 5, 5);
  const Lines in = {"G0 X0 Y0 Z0", "G18 G2 X10 Z0 I5 K0 F500", "X20 Z0 I5 K0", "F200", "G1 X30", "G2 X40 Z0 I5 K0",
                    "G92 X0", "G0 X1 Y1", "G19 G3 Y11 Z0 J5 K0"};
  std::vector<Line> all;
  std::uint64_t n = 0;
  for (const auto& l : in) {
    std::vector<Line> out;
    stage.push(Line{l, 0, 1, ++n}, out);
    for (auto& o : out) all.push_back(std::move(o));
  }
  // The arc of line 2: segments as Arc::segments gives them at 0.002 mm, each
  // vertex turned back onto the arc's circle (centre X5 Z0, radius 5, Y0).
  const double r = -30 * std::numbers::pi / 180;
  auto back = [&](double x, double y) {
    return std::pair{5 + (x - 5) * std::cos(r) - (y - 5) * std::sin(r), 5 + (x - 5) * std::sin(r) + (y - 5) * std::cos(r)};
  };
  std::vector<Line> cut;
  for (const auto& l : all)
    if (l.source_line == 2) cut.push_back(l);
  ASSERT_EQ(cut.size(), 56u);  // ceil(π / (2·acos(1 − 0.002/5)))
  EXPECT_EQ(cut[0].text.rfind("G18 G1 X", 0), 0u) << cut[0].text;
  EXPECT_NE(cut[0].text.find("F500"), std::string::npos);
  EXPECT_EQ(cut[0].text.find('I'), std::string::npos);
  EXPECT_EQ(cut[0].text.find('K'), std::string::npos);
  double previous_x = 0, previous_z = 0;
  for (std::size_t k = 0; k < cut.size(); ++k) {
    auto p = job_library::text::Parsed::parse(cut[k].text);
    double x = 0, y = 0, z = 0;
    for (const auto& w : p.words) {
      if (w.letter == 'X') x = *w.value;
      if (w.letter == 'Y') y = *w.value;
      if (w.letter == 'Z') z = *w.value;
    }
    if (k > 0) {
      EXPECT_EQ(cut[k].text.rfind("G1 X", 0), 0u) << cut[k].text;
    }
    const auto [bx, by] = back(x, y);
    EXPECT_NEAR(by, 0, 0.0009);
    const double radius = std::hypot(bx - 5, z);
    EXPECT_NEAR(radius, 5, 0.0009) << cut[k].text;  // three rounded coordinates
    // The chord's middle stays within the tolerance of the arc.
    const double mx = (bx + previous_x) / 2, mz = (z + previous_z) / 2;
    if (k > 0) {
      EXPECT_LT(5 - std::hypot(mx - 5, mz), 0.002 + 0.0007);
    }
    previous_x = bx;
    previous_z = z;
  }
  // Line 3 relied on the arc mode: it is cut too; the F line leaves the
  // owed word owed; "G1 X30" names its own motion; line 6 is cut; after G92
  // (data) the G0 names its own.
  std::vector<std::string> texts;
  for (const auto& l : all)
    if (l.source_line == 3 || l.source_line == 4 || l.source_line == 5) texts.push_back(l.text);
  EXPECT_EQ(texts.front().rfind("G1 X", 0), 0u);
  bool f_line = false;
  for (const auto& t : texts) f_line = f_line || t == "F200";
  EXPECT_TRUE(f_line);
  auto warnings = stage.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kind, "arcsSplit");
  EXPECT_EQ(warnings[0].message,
            "4 arcs in the G18 and G19 plane no longer lie in their plane once turned: they are cut into "
            "straight segments, from line 2.");
  EXPECT_EQ(json::to_compact(warnings[0].extra), R"({"count":4,"line":2,"planes":["G18","G19"]})");
  EXPECT_FALSE(stage.refusal());

  // The next move that relies on the modal arc mode gets G2 back: in front of
  // its text when it needs no change, or in place through the rewrite.
  Rotate zero = by(0);
  const Lines restored =
      run(zero, {"G0 X0 Y0 Z0", "G18 G2 X10 Z0 I5 K0", "M8", "X10 Y0 Z-1 (down)", "G18 G2 X20 Z0 I5 K0", "X30 Z0 I5 K0"});
  EXPECT_EQ(std::count(restored.begin(), restored.end(), "M8"), 1);
  EXPECT_NE(std::find(restored.begin(), restored.end(), "G2 X10 Y0 Z-1 (down)"), restored.end());
}

TEST(RotateStage, CountsMachineCoordinateLinesOfTheFirstPieceOnly) {
  Rotate stage = by(10);
  run(stage, {"G0 X0 Y0", "  G53 G0 Z-5  ", "G53 X1"}, 1);
  run(stage, {"G0 X0 Y0", "G53 G0 Z-5"}, 2);
  auto w = stage.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, "machineCoordinates");
  EXPECT_EQ(w[0].message,
            "Line 2 (G53 G0 Z-5) is in machine coordinates: it is not turned. Check it does not pass over another "
            "piece.");
  EXPECT_EQ(json::to_compact(w[0].extra), R"({"count":2,"line":2,"text":"G53 G0 Z-5"})");
}

TEST(RotateStage, RefusesMovesWhoseOtherAxisWouldBeInvented) {
  struct Case {
    Lines in;
    std::uint64_t line;  // 0: no refusal
  };
  const Case cases[] = {
      {{"G0 Z5", "G0 X10", "G0 Y5"}, 2},              // the first move names only X
      {{"G0 X0 Y0", "G53 G0 X10", "G1 Y5 F100"}, 3},  // X left unknown by G53
      {{"G0 X0 Y0", "G38.2 Y20 F50", "G0 X5"}, 3},    // Y left unknown by the probe
      {{"G0 X0 Y0", "G53 G0 Z-5", "G0 X5", "G38.2 Z-10 F50", "G1 Y3"}, 0},
      {{"G91 G0 X5", "G0 Y5"}, 0},                    // increments need no position
      {{"G0 X1 Y2", "G0 X5"}, 0},
  };
  for (const auto& c : cases) {
    Rotate stage = by(20);
    run(stage, c.in);
    if (c.line == 0) {
      EXPECT_FALSE(stage.refusal()) << c.in.back();
      continue;
    }
    ASSERT_TRUE(stage.refusal()) << c.in.back();
    EXPECT_EQ(stage.refusal()->code(), "refused");
    EXPECT_EQ(stage.refusal()->details()["line"], c.line);
    EXPECT_EQ(stage.refusal()->details()["reason"], "partialPosition");
  }
  Rotate stage = by(20);
  run(stage, {"G0 Z5", " G0 X10 (right) "});
  EXPECT_EQ(stage.refusal()->message(),
            "The rotation is impossible: line 2 (G0 X10 (right)) moves with only one of X and Y while the other is "
            "not known. Turning it would invent the missing coordinate; give both X and Y on the program's first "
            "move and after lines in machine coordinates or probing moves.");
  EXPECT_EQ(json::to_compact(stage.refusal()->details()),
            R"j({"line":2,"operation":"rotate","reason":"partialPosition","text":"G0 X10 (right)"})j");
}

TEST(RotateStage, AGeneratedCamProgramTurnsBackOntoItsSource) {
  if (shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const fs::path dir = fs::path(::testing::TempDir()) / ("rotate-check-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (double degrees : {-37.5, 12.25, 45.0}) {
    Rotate stage = by(degrees, 12.5, -7);
    bench_programs::Generator g(bench_programs::Kind::cam2d, 10000, 19);
    std::ofstream source(dir / "source.nc"), product(dir / "product.nc");
    std::string l;
    std::uint64_t n = 0;
    while (g.next(l)) {
      source << l << '\n';
      std::vector<Line> out;
      stage.push(Line{l, 0, 1, ++n}, out);
      ASSERT_EQ(out.size(), 1u) << l;
      product << out[0].text << '\n';
    }
    source.close();
    product.close();
    EXPECT_FALSE(stage.refusal());
    const std::string script = std::string(VANTREL_SOURCE_DIR) + "/libs/job-library/checks/rotate_check.py";
    const std::string report = shell(fmt::format("python3 {} {} {} {} 12.5 -7", script, (dir / "source.nc").string(),
                                                 (dir / "product.nc").string(), degrees));
    EXPECT_EQ(report, "checked 9994 of 10000 lines, 0 off\n") << degrees;
  }
  fs::remove_all(dir);
}

}  // namespace
