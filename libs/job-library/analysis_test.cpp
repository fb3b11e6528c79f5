/*
 * Feeds short programs line by line to a Pass and checks the record from finish() or the refusal
 * the pass holds. Short cases go through one helper that numbers the lines from 1. Tables and long
 * runs drive a Pass of their own, since they need a vector of lines, chosen line numbers or the
 * refusal.
 */
#include "job-library/analysis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

using namespace job_library;

schema::Analysis analyse(std::initializer_list<std::string_view> lines) {
  analysis::Pass pass;
  std::uint64_t n = 0;
  for (auto l : lines) pass.line(++n, text::Parsed::parse(l));
  return std::move(pass).finish();
}

TEST(AnalysisPass, CommentsOnlyProgram) {
  const auto a = analyse({"(only a comment)", "%msg hi", "", "; more"});
  EXPECT_FALSE(a.first_position);
  EXPECT_FALSE(a.bounds);
  EXPECT_FALSE(a.first_cut);
  EXPECT_EQ(a.units, "mm");
  EXPECT_FALSE(a.spindle.driven);
  EXPECT_TRUE(a.origin_moves.empty() && a.expressions.empty() && a.tools.empty());
}

TEST(AnalysisPass, PositionsBoundsAndUnits) {
  auto a = analyse({"G0 X10", "G0 Y5"});
  ASSERT_TRUE(a.first_position);
  EXPECT_EQ(*a.first_position, (schema::FirstPosition{10, 5, 2}));
  EXPECT_EQ(*a.bounds, (schema::Bounds{{10, 5, 0}, {10, 5, 0}}));

  a = analyse({"G20", "G0 X1 Y1"});
  EXPECT_EQ(*a.first_position, (schema::FirstPosition{25.4, 25.4, 2}));
  EXPECT_EQ(a.units, "in");

  a = analyse({"G91 G0 X5 Y5", "G90 G0 X1 Y2"});
  ASSERT_TRUE(a.relative_before_first_position);
  EXPECT_EQ(a.relative_before_first_position->line, 1u);
  EXPECT_EQ(a.first_position->line, 2u);

  // The work offset chosen before the first move is the program's; one
  // chosen only after moving changes away from G54, where the program began.
  struct Offsets {
    std::vector<std::string_view> lines;
    std::vector<std::uint64_t> changes;
  };
  const Offsets offsets[] = {
      {{"G54", "G0 X1 Y1", "G55", "G0 X2", "G54"}, {3}},
      {{"G0 X1 Y1", "G55", "G0 X2"}, {2}},
      {{"G0 X1 Y1", "G54", "G0 X2"}, {}},
      {{"G56 G0 X1 Y1", "G0 X2", "G56"}, {}},
      {{"G21 G57", "G0 X1 Y1", "G54"}, {3}},
      {{"G0 Z5", "G59.1", "G0 X1 Y1"}, {2}},
      {{"G53 G0 Z0", "G55", "G0 X1 Y1"}, {}},
  };
  for (const auto& o : offsets) {
    analysis::Pass pass;
    std::uint64_t n = 0;
    for (auto l : o.lines) pass.line(++n, text::Parsed::parse(l));
    std::vector<std::uint64_t> got;
    for (const auto& e : std::move(pass).finish().work_offset_changes) got.push_back(e.line);
    EXPECT_EQ(got, o.changes) << o.lines.front() << " / " << o.lines[1];
  }
  // A change of work offset loses the known position.
  a = analyse({"G0 X1 Y1", "G55", "G91 G0 X5"});
  // Were X1 still known, the relative X5 would reach 6.
  EXPECT_EQ(a.bounds->max.x, 1);

  // Arcs widen the bounds past their end points.
  a = analyse({"G0 X0 Y0", "G2 X10 Y0 I5 J0"});
  // The centre is (5, 0) and the radius 5, so the clockwise half circle peaks at Y5; the
  // counter-clockwise one below dips to Y-5.
  EXPECT_EQ(a.bounds->max.y, 5);
  EXPECT_EQ(a.bounds->min.y, 0);
  a = analyse({"G0 X0 Y0", "G3 X10 Y0 I5 J0"});
  EXPECT_EQ(a.bounds->min.y, -5);

  a = analyse({"G0 X0 Y0", "G1 X[#1]", "G1 X3"});
  ASSERT_EQ(a.expressions.size(), 1u);
  EXPECT_EQ(a.expressions[0].text, "G1 X[#1]");
  EXPECT_EQ(a.bounds->max.x, 3);
}

TEST(AnalysisPass, CutsFeedsSpindleAndEnds) {
  auto a = analyse({"G1 X1 Y1 F100"});
  EXPECT_EQ(a.first_cut, 1u);
  EXPECT_TRUE(a.feed_before_first_cut);
  // A G1 with a feed but no axis word moves nothing, so it is no cut.
  a = analyse({"G1 F100"});
  EXPECT_FALSE(a.first_cut);

  a = analyse({"G0 X0 Y0", "S1000 M3", "", "", "", "", "", "", "S12000 M4", "G1 X1"});
  EXPECT_EQ(a.spindle, (schema::Spindle{true, 2, "cw", 1000.0}));
  a = analyse({"G0 X0 Y0", "G1 X1", "M3 S100"});
  EXPECT_FALSE(a.spindle.driven);
  EXPECT_FALSE(a.feed_before_first_cut);

  a = analyse({"G0 X1 Y1", "M2", "M30 (end)"});
  EXPECT_EQ(*a.program_end, (schema::ProgramEnd{3, "M30"}));
}

TEST(AnalysisPass, ListsStopAtTwentyAndToolChanges) {
  analysis::Pass pass;
  for (std::uint64_t n = 1; n <= 25; ++n) pass.line(n, text::Parsed::parse("  G92 X0 Y0  "));
  pass.line(26, text::Parsed::parse("M6"));
  pass.line(27, text::Parsed::parse("T3 M6"));
  // These 23 bring the tool changes to 25: the count runs on past 20, while the list keeps its
  // first 20 entries and is named in truncated.
  for (std::uint64_t n = 28; n < 28 + 23; ++n) pass.line(n, text::Parsed::parse("M6"));
  const auto a = std::move(pass).finish();
  ASSERT_EQ(a.origin_moves.size(), 20u);
  EXPECT_EQ(a.origin_moves[0].text, "G92 X0 Y0");
  EXPECT_EQ(a.origin_moves[19].line, 20u);
  EXPECT_EQ(a.tool_changes, 25u);
  ASSERT_EQ(a.tools.size(), 20u);
  EXPECT_EQ(a.tools[0], (schema::ToolChange{std::nullopt, 26}));
  EXPECT_EQ(a.tools[1], (schema::ToolChange{3, 27}));
  EXPECT_EQ(a.truncated, (std::vector<std::string>{"originMoves", "tools"}));
}

TEST(AnalysisPass, RefusesTheFirstValueBeyondTheCoordinateLimit) {
  struct Case {
    std::vector<std::string_view> lines;
    std::uint64_t refused;  // 0: accepted
    const char* word;
  };
  // The limit is inclusive and applies to the magnitude in millimetres: 3937 in is 99,999.8 mm and
  // passes, 3938 in is 100,025.2 mm and does not. Arc offsets and radii are held to it too.
  const Case cases[] = {
      {{"G0 X0 Y0", "G0 Z5", "G1 X-123456789 Z48"}, 3, "X"},
      {{"G0 X99999.9 Y-100000 Z100000"}, 0, ""},
      {{"G0 X0 Y0", "G20", "G0 X3937"}, 0, ""},  // 99,999.8 mm
      {{"G0 X0 Y0", "G20", "G0 X3938"}, 3, "X"},
      {{"G0 X0 Y0", "G20 G0 Y4000"}, 2, "Y"},  // the line's own G20 applies
      {{"G20", "G21 G0 Y4000"}, 0, ""},
      {{"G0 X0 Y0", "G2 X1 Y0 I500000 J0"}, 2, "I"},
      {{"G0 X0 Y0", "G2 X10 Y0 R-200000"}, 2, "R"},
      {{"G0 X0 Y0", "G1 X1 F200000 S300000"}, 0, ""},  // feeds and speeds are no coordinates
      {{"G0 X0 Y0", "G1 X[1e9]"}, 0, ""},  // worked out only when sent
      {{"G0 X0 Y0", "G0 Z-100000.5"}, 2, "Z"},
      {{"G1 X200000", "G1 Y200000"}, 1, "X"},  // the first one is named
  };
  for (const auto& c : cases) {
    analysis::Pass pass;
    std::uint64_t n = 0;
    for (auto l : c.lines) pass.line(++n, text::Parsed::parse(l));
    const auto& refusal = pass.refusal();
    SCOPED_TRACE(std::string(c.lines.back()));
    if (c.refused == 0) {
      // The message is only evaluated when the expectation fails, that is when there is a refusal
      // to read.
      EXPECT_FALSE(refusal) << refusal->message();
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code(), "outOfRange");
    const std::string start = fmt::format("Line {} ({}) gives {}", c.refused, c.lines[c.refused - 1], c.word);
    EXPECT_EQ(refusal->message().substr(0, start.size()), start) << refusal->message();
    EXPECT_NE(refusal->message().find("up to 100000 mm"), std::string::npos) << refusal->message();
    // to_json() consumes its object, so it works on a copy and leaves the pass's refusal whole.
    auto shown = error::JobError(*refusal).to_json();
    EXPECT_EQ(json::to_compact(shown["line"]), std::to_string(c.refused));
    EXPECT_EQ(json::to_compact(shown["limit"]), "100000");
  }
}

TEST(AnalysisPass, Latin1AndRecordsListedLines) {
  // The byte E9 is é in Latin-1 but not valid UTF-8 on its own; the record holds it as the pair C3
  // A9.
  const auto a = analyse({"G28 (d\xE9part)", "G53 G0 Z-5", "G10 L20 P1 X0"});
  ASSERT_EQ(a.home_returns.size(), 1u);
  EXPECT_EQ(a.home_returns[0].text, "G28 (d\xC3\xA9part)");
  EXPECT_EQ(a.machine_coordinates.size(), 1u);
  EXPECT_EQ(a.origin_moves.size(), 1u);
  // The record's text survives the document writer.
  std::string out;
  json::Writer w(out);
  a.to_json(w);
  EXPECT_NE(out.find("d\xC3\xA9part"), std::string::npos);
}

}  // namespace
