/*
 * Runs production with its real rotate and surface-correction stages over small G-code programs
 * and compares the text, the errors and the estimates that come out. A program is passed twice,
 * through opener() as the source and through analyse() as its analysis, while op() builds the
 * recipe and lookup() supplies the map. StringSink keeps what was written, so a test can also see
 * how far production got before a refusal. The later tests run validate_product() on the same kind
 * of input and hold its result against a real product or a size limit.
 */
#include "job-library/stages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cnc-gcode/white_space.hpp"
#include "job-library/analysis.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include "job-library/test_support.hpp"

namespace job_library_stages_test {

using namespace job_library;
using test_support::StringSink;
using test_support::opener;
using test_support::analyse;


// The parse result is opened without a check, so `params` must be valid JSON.
schema::Operation op(std::string type, std::string_view params) {
  return schema::Operation{std::move(type), 1, "", *json::parse(params)};
}

// A probe grid from -50 to 150 on both axes, 10 mm apart, with height f.
surface_map::SurfaceMap map_of(double (*f)(double, double)) {
  // Both ends are included, which makes 21 by 21 points. Steps of 10 are exact in a double, so the
  // last one does hit 150.
  surface_map::SurfaceMap m;
  for (double y = -50; y <= 150; y += 10)
    for (double x = -50; x <= 150; x += 10) m.points.push_back({x, y, f(x, y)});
  return m;
}

// The one name lookup() answers to; surface_params() puts the same name into the recipe.
const std::string map_name(64, 'a');

produce::SurfaceMapLookup lookup(surface_map::SurfaceMap m) {
  // The map is captured by value, so the lookup stays usable after the argument is gone.
  return [m](std::string_view name) -> std::optional<surface_map::SurfaceMap> {
    if (name == map_name) return m;
    return std::nullopt;
  };
}

// Doubled braces are fmt's escape for single ones: the result is an object with the one key `map`.
std::string surface_params() { return fmt::format(R"({{"map":"{}"}})", map_name); }

const std::string source = "G21 G90\nG0 X0 Y0\nG0 Z5\nG1 Z-1 F500\nG1 X10\nM30\n";

TEST(ProductionStages, RotateThenSurfaceCorrectionRunInRecipeOrder) {
  StringSink sink;
  // The order matters for the heights: corrected first, the end of the cut would be raised by the
  // plane at (10, 0), which is 0.1, and not by the plane at its turned position.
  const std::vector<schema::Operation> ops = {op("rotate", R"({"degrees":45,"pivot":{"x":0,"y":0}})"),
                                              op("surfaceMap", surface_params())};
  auto made = produce::produce(opener(source), analyse(source), ops,
                               lookup(map_of([](double x, double y) { return 0.01 * x + 0.02 * y; })), sink,
                               [](const provenance::Run&) {});
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // G1 X10 turned by 45 degrees ends at (7.071, 7.071), cut every 5 mm, each
  // point raised by the plane under its turned position.
  EXPECT_EQ(sink.out,
            "G21 G90\n"
            "G0 X0 Y0\n"
            "G0 Z5\n"
            "G1 Z0 F500\n"
            "G1 X0 Y0 Z-1\n"
            "G1 X3.536 Y3.536 Z-0.894\n"
            "G1 X7.071 Y7.071 Z-0.788\n"
            "M30\n");
  // Six source lines become eight, as the plunge and the cut are each written as two moves.
  EXPECT_EQ(made->lines, 8u);
  // Line 2 moves before the program gives a Z: the surface stage says so.
  ASSERT_EQ(made->description.warnings.size(), 1u);
  EXPECT_EQ(made->description.warnings[0].kind, "notCorrectedBeforeFirstZ");
  EXPECT_EQ(made->description.warnings[0].operation, "surfaceMap");
}

TEST(ProductionStages, MapsAreLookedUpBeforeAnyByteIsWritten) {
  struct Case {
    std::optional<surface_map::SurfaceMap> map;
    const char* code;
    const char* message;
  };
  surface_map::SurfaceMap few;
  // The point with a NaN coordinate does not count as probed, which leaves two.
  few.points = {{0, 0, 0}, {1, 0, 0}, {std::nan(""), 1, 0}};
  surface_map::SurfaceMap line;
  // All four points have x equal to y. The different height of the last one does not help, since
  // the line is judged in X and Y.
  line.points = {{0, 0, 0}, {10, 10, 0}, {20, 20, 0}, {30, 30, 1}};
  const Case cases[] = {
      {std::nullopt, "surfaceMapMissing", "This surface map is no longer on the server. Probe again."},
      {few, "invalidParams", "This change is not valid (surfaceMap: the map has fewer than three probed points)."},
      {line, "invalidParams", "This change is not valid (surfaceMap: the map's probed points lie on one line)."},
  };
  for (const auto& c : cases) {
    StringSink sink;
    // Ignores the name and answers with the case's map, or with none.
    produce::SurfaceMapLookup l = [&c](std::string_view) { return c.map; };
    auto made = produce::produce(opener(source), analyse(source), {op("surfaceMap", surface_params())}, l, sink,
                                 [](const provenance::Run&) {});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code(), c.code);
    EXPECT_EQ(made.error().message(), c.message);
    EXPECT_TRUE(sink.out.empty());
    if (!c.map) {
      EXPECT_EQ(made.error().details()["map"], map_name);
    }
  }
}

TEST(ProductionStages, ARotationThatWouldInventACoordinateIsRefused) {
  const std::string partial = "G21 G90\nG0 Z5\nG0 X10 (start)\nG0 Y5\nG1 X20 Y20 F100\nG1 X30 Y30\nM30\n";
  StringSink sink;
  // The empty lookup is fine here because the recipe has no surfaceMap operation to call it.
  auto made = produce::produce(opener(partial), analyse(partial),
                               {op("rotate", R"({"degrees":10,"pivot":{"x":0,"y":0}})")}, produce::SurfaceMapLookup{},
                               sink, [](const provenance::Run&) {});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code(), "refused");
  // The raw strings use the delimiter `j` because the quoted line ends in `)"`, which would close
  // a plain raw string.
  EXPECT_EQ(json::to_compact(std::move(made.error()).to_json()),
            R"j({"code":"refused","line":3,"message":"The rotation is impossible: line 3 (G0 X10 (start)) moves )j"
            R"j(with only one of X and Y while the other is not known. Turning it would invent the missing )j"
            R"j(coordinate; give both X and Y on the program's first move and after lines in machine coordinates )j"
            R"j(or probing moves.","operation":"rotate","reason":"partialPosition","text":"G0 X10 (start)"})j");
  // Production stopped at the refused line: what it turned after it never left.
  EXPECT_EQ(sink.out.find("X30"), std::string::npos);
}

// Five lines of set-up, then `lines` lines cycling through plunge, straight cut, arc, comment and
// lift, then two closing lines. The remainders vary the numbers from round to round: i = 0 gives
// "G1 Z-0.5 F300" and i = 5 gives "G1 Z-1.5 F550". The comment lines end in CR LF, so the program
// mixes line endings.
std::string generated(std::size_t lines) {
  std::ostringstream out;
  out << "G21 G90 G17\nT1 M6\nS10000 M3\nG0 Z5\nG0 X0 Y0\n";
  for (std::size_t i = 0; i < lines; ++i) {
    switch (i % 5) {
      case 0: out << fmt::format("G1 Z-{:.1f} F{}\n", 0.5 + (i % 3) * 0.5, 300 + i % 7 * 50); break;
      case 1: out << fmt::format("G1 X{:.3f} Y{:.3f} F900\n", 10.0 + i % 13, 5.0 + i % 11); break;
      case 2: out << fmt::format("G2 X{:.3f} Y{:.3f} R12\n", 0.5 * (i % 17), 0.5 * (i % 19)); break;
      case 3: out << "(pass)\r\n"; break;
      default: out << "G0 Z5\n"; break;
    }
  }
  out << "M5\nM30\n";
  return out.str();
}

TEST(ProductionStages, ValidationGivesTheEstimateOfTheProducedFile) {
  const std::string src = generated(500);
  const std::vector<schema::Operation> ops = {
      op("grid", R"({"columns":2,"rows":1,"gap":1,"pitch":{"x":60,"y":0},"kept":[[1,1],[2,1]],"order":"rows",)"
                 R"("link":{"machineZ":-5,"spindleDwellSeconds":1}})"),
      op("rotate", R"({"degrees":-20,"pivot":{"x":5,"y":5}})"), op("surfaceMap", surface_params())};
  const auto maps = lookup(map_of([](double x, double y) { return 0.1 * std::sin(x / 20) + 0.002 * y; }));
  StringSink sink;
  auto made = produce::produce(opener(src), analyse(src), ops, maps, sink, [](const provenance::Run&) {});
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // The same inputs as the run above, but into the estimator. Equal checksums show that both runs
  // made the same bytes.
  auto checked = produce::validate_product(opener(src), analyse(src), ops, maps, estimate::Limits{});
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_EQ(checked->first.checksum, made->checksum);
  EXPECT_EQ(checked->first.lines, made->lines);
  EXPECT_EQ(checked->first.description, made->description);

  // The product file, estimated line by line as any caller does.
  estimate::Estimator e;
  // getline cuts at LF alone, so a CR before it would stay in the line given to the estimator.
  std::istringstream lines(sink.out);
  std::string l;
  while (std::getline(lines, l))
    if (!cnc_gcode::text::trim(l).empty()) (void)e.line(l);
  const estimate::Estimate direct = std::move(e).finish();
  const estimate::Estimate& validated = checked->second;
  EXPECT_EQ(validated.totals, direct.totals);
  EXPECT_EQ(validated.lines, direct.lines);
  EXPECT_EQ(validated.marks, direct.marks);
  // Equal totals would prove little if both were zero.
  EXPECT_GT(validated.totals.feed, 0);
  EXPECT_GE(validated.totals.other, 1.0);  // the dwell of the link
}

TEST(ProductionStages, ALineThatWouldBecomeTooManyLinesStopsProduction) {
  // A fine probe grid: moves are cut every 0.25 mm.
  surface_map::SurfaceMap fine;
  // Just 25 points within 1 mm of the origin: the long moves below run far outside the grid and
  // are still cut at its fine step.
  for (double y = -1; y <= 1; y += 0.5)
    for (double x = -1; x <= 1; x += 0.5) fine.points.push_back({x, y, 0.01 * x});
  struct Case {
    const char* name;
    std::string source;
    std::string operation;
    std::string params;
    std::uint64_t refused_line;  // 0: produced
  };
  const std::string rotate = R"({"degrees":30,"pivot":{"x":0,"y":0}})";
  // At 0.25 mm a piece, 30 m needs 120000 lines and passes the limit of 100000, while 300 mm needs
  // 1200. The half circle of radius 10000 mm is about 31416 mm long, over 125000 pieces. The G18
  // arcs are half circles too, refused or produced by their radius alone.
  const Case cases[] = {
      {"a 30 m move over the map", "G0 X0 Y0\nG0 Z1\nG1 X30000 F100\nG0 Z5\n", "surfaceMap", surface_params(), 3},
      {"a 300 mm move over the map", "G0 X0 Y0\nG0 Z1\nG1 X300 F100\nG0 Z5\n", "surfaceMap", surface_params(), 0},
      {"an arc of 31 m over the map", "G0 X0 Y0\nG0 Z1\nG2 X20000 Y0 I10000 J0 F100\n", "surfaceMap",
       surface_params(), 3},
      {"a turned arc of 20 km radius", "G0 X0 Y0 Z0\nG18 G2 X40000000 Z0 R20000000 F100\nG0 Z5\n", "rotate", rotate,
       2},
      {"a turned arc of 2 m radius", "G0 X0 Y0 Z0\nG18 G2 X4000 Z0 R2000 F100\nG0 Z5\n", "rotate", rotate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    auto made = produce::produce(opener(c.source), analyse(c.source), {op(c.operation, c.params)},
                                 lookup(fine), sink, [](const provenance::Run&) {});
    if (c.refused_line == 0) {
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      // The limit is for what one source line becomes, but with a single long move in the program
      // the whole product stays within it as well.
      EXPECT_LE(made->lines, line::expansion_limit);
      continue;
    }
    ASSERT_FALSE(made.has_value()) << made->lines << " lines";
    EXPECT_EQ(made.error().code(), "tooManyLines");
    EXPECT_NE(made.error().message().find(fmt::format("Line {} (", c.refused_line)), std::string::npos)
        << made.error().message();
    EXPECT_NE(made.error().message().find("at most 100000"), std::string::npos) << made.error().message();
    // Moves out of the error, so its code and message are checked before this.
    auto shown = std::move(made.error()).to_json();
    EXPECT_EQ(json::to_compact(shown["line"]), std::to_string(c.refused_line));
    EXPECT_EQ(json::to_compact(shown["limit"]), "100000");
    // Nothing of the refused line reached the product.
    EXPECT_LT(sink.out.size(), 1000u);
  }
}

TEST(ProductionStages, TheCheckStopsAtTheSizeLimit) {
  const std::string src = generated(20000);
  const std::vector<schema::Operation> ops = {
      op("grid", R"({"columns":3,"rows":1,"gap":1,"pitch":{"x":60,"y":0},"kept":[[1,1],[2,1],[3,1]],)"
                 R"("order":"rows","link":{"machineZ":-5,"spindleDwellSeconds":1}})")};
  // Run without a limit first, to learn the true size that the limits below are set from.
  auto whole = produce::validate_product(opener(src), analyse(src), ops, {}, estimate::Limits{});
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  const std::uint64_t size = whole->first.size;
  // The edge is tested from both sides: a limit equal to the size is accepted, one byte less is
  // refused.
  const struct {
    std::uint64_t limit;
    bool accepted;
  } limits[] = {{size, true}, {size - 1, false}, {size / 3, false}, {2 * size, true}};
  for (const auto& l : limits) {
    auto checked = produce::validate_product(opener(src), analyse(src), ops, {}, estimate::Limits{}, l.limit);
    EXPECT_EQ(checked.has_value(), l.accepted) << l.limit;
    if (checked) {
      EXPECT_EQ(checked->first.checksum, whole->first.checksum);
      continue;
    }
    EXPECT_EQ(checked.error().code(), "tooLarge");
    // Stopped at the first block of the product past the limit (the product
    // is written in blocks of 64 KiB).
    const auto reached = std::move(checked.error()).to_json()["size"];
    ASSERT_TRUE(reached.is_number_unsigned());
    EXPECT_GT(reached.get<std::uint64_t>(), l.limit);
    // The 4096 bytes are slack over one block. The whole size caps the bound: with a limit of size
    // - 1, the count reached can only be `size`.
    EXPECT_LE(reached.get<std::uint64_t>(), std::min<std::uint64_t>(size, l.limit + 64 * 1024 + 4096));
  }
}

TEST(ProductionStages, EstimatingTakesEveryLineEndingAndALastLineWithoutOne) {
  // No operations: the product is the source byte for byte, CR LF, CR and a
  // last line without an ending included; blank lines are not estimated.
  const std::string src = "G1 X10 F600\r\n\r\n  \rG1 X20\rG4 P1.5\n\nG1 X30";
  auto checked = produce::validate_product(opener(src), analyse(src), {}, {}, estimate::Limits{});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->first.size, src.size());
  EXPECT_EQ(checked->second.lines, 4u);
  // The 1.5 is the dwell of the G4 line, which is counted apart from the feed time.
  EXPECT_DOUBLE_EQ(checked->second.totals.other, 1.5);
  EXPECT_GT(checked->second.between(3, 4).feed, 0);  // the last line reached the estimator

  // The blocks are cut between CR and LF on purpose. A skipped LF still counts as taken, so the
  // write of "\n" alone returns 1.
  produce::Estimating split(estimate::Limits{});
  EXPECT_EQ(split.write("G1 X1 F600\r"), 11u);
  EXPECT_EQ(split.write("\nG1 X2\r"), 7u);
  EXPECT_EQ(split.write("\n"), 1u);
  // One line for each CR; the LF after it adds none.
  EXPECT_EQ(std::move(split).finish().lines, 2u);
}

}  // namespace job_library_stages_test
