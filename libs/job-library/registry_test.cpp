/*
 * Exercises the registry through its public functions, comparing whole messages and compact JSON
 * so that a change of wording or of reported details shows up. Small builders supply a valid grid
 * and valid operations, and each case alters as little as it needs. The tests cover parameter
 * limits, the precedence of errors, the running order of cells, the choice among several refusals
 * and the narrowing of a grid to chosen pieces.
 */
#include "job-library/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/write.hpp"

namespace job_library_registry_test {

using namespace job_library;
using json::Value;

// A text that does not parse marks the test as failed but returns a null value, so the remaining
// cases still run.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

schema::Operation op(std::string type, Value params, std::uint32_t version = 1) {
  return schema::Operation{std::move(type), version, "f", std::move(params)};
}

// A valid grid of two columns and one row, changed by a JSON merge patch. Objects merge, so
// {"pitch":{"x":-1}} keeps y; arrays such as `kept` are replaced whole, and an unknown key is
// simply added.
Value grid(std::string_view change = "") {
  Value g = parsed(R"({"columns":2,"rows":1,"gap":5,"pitch":{"x":50,"y":0},"kept":[[1,1],[2,1]],"order":"rows",)"
                   R"("link":{"machineZ":-5,"spindleDwellSeconds":2}})");
  if (!change.empty()) g.merge_patch(parsed(change));
  return g;
}

// 64 lower-case hexadecimal digits, the form that the check on the map's name asks for.
const char* const map_name = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives "ok" or the whole error as compact JSON, so one comparison covers the code, the message
// and the details.
std::string outcome(const std::vector<schema::Operation>& ops) {
  auto r = registry::operations(ops);
  if (r) return "ok";
  return json::to_compact(Value(std::move(r.error()).to_json()));
}

// Most grid cases break one rule each. With one column, the kept cell 2-1 is outside the grid as
// well, so that case also fixes which check speaks first.
TEST(OperationRegistry, ParameterChecksAndPhrases) {
  struct Case {
    Value params;
    std::string_view detail;
  };
  const Case grid_cases[] = {
      {grid(), ""},
      {grid(R"({"columns":1})"), "a grid has at least two cells"},
      {grid(R"({"columns":21})"), "columns and rows go from 1 to 20"},
      {grid(R"({"gap":-1})"), "the gap is a distance, 0 or more"},
      {grid(R"({"gap":-0.0})"), ""},
      {grid(R"({"pitch":{"x":-1}})"), "the pitch is a distance, 0 or more"},
      {grid(R"({"pitch":{"x":1e300}})"), "the pitch goes up to 100000 mm"},
      {grid(R"({"gap":1e300})"), "the gap goes up to 100000 mm"},
      {grid(R"({"link":{"machineZ":-1e300}})"), "the link's machine Z lies within 100000 mm of 0"},
      {grid(R"({"kept":[]})"), "at least one cell is kept"},
      {grid(R"({"kept":[[1,1],[3,1]]})"), "cell 3-1 is not in the grid"},
      {grid(R"({"kept":[[1,1],[1,1]]})"), "cell 1-1 is kept twice"},
      {grid(R"({"link":{"spindleDwellSeconds":61}})"), "the spindle dwell goes from 0 to 60 seconds"},
      {grid(R"({"gaps":1})"),
       "unknown field `gaps`, expected one of `columns`, `rows`, `gap`, `pitch`, `kept`, `order`, `link`"},
      {grid(R"({"order":"diagonal"})"),
       "unknown variant `diagonal`, expected one of `rowsSerpentine`, `rows`, `columnsSerpentine`, `columns`"},
      {grid(R"({"link":{"z":1}})"), "unknown field `z`, expected `machineZ` or `spindleDwellSeconds`"},
      {Value(nullptr), "invalid type: null, expected struct GridParams"},
  };
  for (const auto& c : grid_cases) {
    auto r = registry::operations({op("grid", c.params)});
    // An empty detail marks a case that must be accepted, such as a gap of minus zero.
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << json::to_compact(c.params);
      continue;
    }
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().code(), "invalidParams");
    EXPECT_EQ(r.error().message(), fmt::format("This change is not valid (grid: {}).", c.detail));
  }
  // Both limits of the angle are included in the range, while 45.0001 is just outside. The pivots
  // are given as arrays, the other accepted form of a point.
  const std::pair<Value, std::string_view> other_cases[] = {
      {parsed(R"({"degrees":45,"pivot":[0,0]})"), "ok"},
      {parsed(R"({"degrees":-45,"pivot":[0,0],"measured":{"a":1}})"), "ok"},
      {parsed(R"({"degrees":45.0001,"pivot":[0,0]})"), "the angle goes from -45 to 45 degrees"},
  };
  for (const auto& [params, want] : other_cases) {
    auto r = registry::operations({op("rotate", params)});
    EXPECT_EQ(r ? std::string("ok") : r.error().details()["detail"].get<std::string>(), want);
  }
  auto map = [](Value extra) {
    Value v{{"map", map_name}};
    v.update(extra);
    return v;
  };
  // Without a tolerance the operation is valid and takes the struct's default.
  auto absent = registry::operations({op("surfaceMap", map(Value::object()))});
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)[0].surface_map()->arc_tolerance, 0.002);
  EXPECT_TRUE(registry::operations({op("surfaceMap", map({{"arcTolerance", 0.1}}))}));
  // The expected text has its keys in alphabetical order, and the phrase appears twice: alone as
  // the detail and inside the message.
  EXPECT_EQ(outcome({op("surfaceMap", map({{"arcTolerance", 0}}))}),
            R"({"code":"invalidParams","detail":"the arc tolerance goes from 0.001 to 0.1 mm","message":"This )"
            R"(change is not valid (surfaceMap: the arc tolerance goes from 0.001 to 0.1 mm).","operation":"surfaceMap"})");
  // Replaces the leading 0 with A: the length is still 64 and the digits are still hexadecimal, so
  // only the case of the letter can cause the failure.
  Value upper{{"map", std::string(map_name).replace(0, 1, "A")}};
  EXPECT_EQ(registry::operations({op("surfaceMap", upper)}).error().details()["detail"],
            "the map is named by its sha256, in lower-case hexadecimal");
}

TEST(OperationRegistry, TypesAndOrder) {
  // Both operations have null parameters, which no reader accepts, so an order error here shows
  // that the order is checked before any parameters are read.
  EXPECT_EQ(outcome({op("rotate", Value()), op("grid", Value())}),
            R"({"code":"operationOrder","message":"This change is not valid (operations go in this order, each )"
            R"(once: grid, rotate, surfaceMap)."})");
  // The first 24 characters are exactly the opening brace and the code, which leaves the message
  // out of the comparison.
  EXPECT_EQ(outcome({op("grid", grid()), op("grid", grid())}).substr(0, 24), R"({"code":"operationOrder")");
  // Types are checked for every operation before any parameters.
  EXPECT_EQ(outcome({op("rotate", Value()), op("grid", grid(), 2)}),
            R"({"code":"unknownOperation","message":"This server does not know \"grid\" version 2. Update it to )"
            R"(use it.","type":"grid","version":2})");
  EXPECT_EQ(outcome({}), "ok");
}

TEST(OperationRegistry, CellsInRunningOrder) {
  registry::GridParams g;
  g.columns = 3;
  g.rows = 2;
  // Every cell is kept and listed row by row, so any other sequence in the results comes from
  // `order` alone.
  for (std::uint32_t r = 1; r <= 2; ++r)
    for (std::uint32_t c = 1; c <= 3; ++c) g.kept.push_back({c, r});
  using C = std::vector<registry::Cell>;
  g.order = registry::GridOrder::rowsSerpentine;
  EXPECT_EQ(g.cells(), (C{{1, 1}, {2, 1}, {3, 1}, {3, 2}, {2, 2}, {1, 2}}));
  g.order = registry::GridOrder::columns;
  EXPECT_EQ(g.cells(), (C{{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}}));
  g.order = registry::GridOrder::columnsSerpentine;
  EXPECT_EQ(g.cells(), (C{{1, 1}, {1, 2}, {2, 2}, {2, 1}, {3, 1}, {3, 2}}));
  g.order = registry::GridOrder::rows;
  // A list that check_grid would refuse, set directly: the repeat collapses and the cells come out
  // in grid order, not in list order.
  g.kept = {{3, 2}, {1, 1}, {3, 2}};
  EXPECT_EQ(g.cells(), (C{{1, 1}, {3, 2}}));
}

TEST(OperationRegistry, Refusals) {
  schema::Analysis a;
  a.first_position = schema::FirstPosition{0, 0, 1};
  a.origin_moves = {{12, "G92 X0"}};
  a.home_returns = {{5, "G28"}};
  auto r = registry::refusal("rotate", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "The rotation is impossible: line 5 (G28) sends the machine to a stored position. Remove "
                          "it from the program, or export it without a return at its end.");
  EXPECT_EQ(json::to_compact(r->details()), R"({"line":5,"operation":"rotate","reason":"homeReturn","text":"G28"})");

  schema::Analysis cut;
  cut.first_position = schema::FirstPosition{0, 0, 1};
  cut.first_cut = 3;
  cut.tools = {{1, 10}};
  r = registry::refusal("grid", cut);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "Repeating in a grid is impossible: the program cuts (line 3) before its first tool change "
                          "(line 10). Piece 2 would start with the wrong tool. Add a tool change at the start of the "
                          "program.");
  EXPECT_EQ(json::to_compact(r->details()),
            R"({"line":3,"operation":"grid","reason":"firstToolNotLoaded","text":null})");
  // The same program is fine for the other two operations, as the tool reason applies only to a
  // grid.
  EXPECT_FALSE(registry::refusal("rotate", cut));
  EXPECT_FALSE(registry::refusal("surfaceMap", cut));

  // With nothing found in the program, only the grid objects, and its line and text are null.
  schema::Analysis empty;
  r = registry::refusal("grid", empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "Repeating in a grid is impossible: the program never moves to an X/Y position, so there "
                          "is nothing to repeat.");
  EXPECT_EQ(json::to_compact(r->details()), R"({"line":null,"operation":"grid","reason":"noFootprint","text":null})");
  EXPECT_FALSE(registry::refusal("rotate", empty));

  // check: the refusal of the first valid operation.
  schema::Analysis expr;
  expr.first_position = schema::FirstPosition{0, 0, 1};
  expr.expressions = {{7, "G1 X[#1]"}};
  auto checked = registry::check(std::vector{op("grid", grid())}, expr);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Repeating in a grid is impossible: line 7 (G1 X[#1]) holds an expression, "
                                       "worked out only when sent. It cannot be shifted.");
}

TEST(OperationRegistry, KeepPiecesInBothParameterForms) {
  schema::Description d;
  // Piece n sits in cell n-1, up to column 6, although the grid has two columns: cells are taken
  // from the description and not compared with the grid.
  for (std::uint32_t n = 1; n <= 6; ++n) d.pieces.push_back(schema::Piece{n, {n, 1}, {}, {0, 0}});
  schema::Recipe recipe{1, {op("grid", grid())}};
  // Piece 2 is asked for twice and yields one cell; the cells stand in the order of the request,
  // 2-1 before 1-1.
  auto kept = registry::keep_pieces(recipe, d, {2, 2, 1});
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::to_compact(kept->operations[0].params["kept"]), "[[2,1],[1,1]]");
  EXPECT_EQ(registry::keep_pieces(recipe, d, {7}).error(), "This job has no piece 7.");
  EXPECT_EQ(registry::keep_pieces(recipe, d, {}).error(), "Choose at least one piece.");

  // The same grid with its parameters as an array keeps only the chosen pieces too.
  Value arr = parsed(R"([2,1,5,[50,0],[[1,1],[2,1]],"rows",[-5,2]])");
  ASSERT_TRUE(registry::operations({op("grid", arr)}));
  schema::Recipe array_recipe{1, {op("grid", arr)}};
  kept = registry::keep_pieces(array_recipe, d, {2});
  ASSERT_TRUE(kept);
  // Reading the result back proves that the right position was replaced: a list of cells written
  // anywhere else would fail to read as a grid.
  auto ops = registry::operations(kept->operations);
  ASSERT_TRUE(ops);
  EXPECT_EQ((*ops)[0].grid()->cells(), (std::vector<registry::Cell>{{2, 1}}));
}

}  // namespace job_library_registry_test
