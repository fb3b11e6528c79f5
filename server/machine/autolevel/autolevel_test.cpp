/*
 * Checks grid planning on its own, then takes Autolevel through probing sessions against a
 * configuration store in a fresh directory. A session begins with start, which plans the points
 * and returns the G-code; each accepted ProbeReport given to on_probe then fills the next point,
 * and the last one also yields the complete event. The tests compare the returned events, the map
 * in memory and the text of the file on disk. The machine state passed along matters as much as
 * the report, because its offset turns machine heights into work heights.
 */
#include "server/machine/autolevel/autolevel.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/write.hpp"
#include "server/logging/forked_child.hpp"

namespace machine::autolevel {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Lines = std::vector<std::string>;

// A parse failure is recorded but does not stop the test: the caller goes on with a null Value.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The three positions agree: mpos minus wpos equals wco on each axis (-560 - 0 = -560). An offset
// taken from wco or worked out from the other two is therefore the same, and a test that changes
// only some of them decides which source counts.
MachineState idle_state() {
  MachineState s;
  s.status.state = "Idle";
  s.status.mpos = {"-560.000", "-380.000", "-60.000"};
  s.status.wpos = {"0.000", "0.000", "0.000"};
  s.status.wco = std::vector<std::string>{"-560.000", "-380.000", "-60.000"};
  return s;
}

// Replaces the words of the first group with that name and appends a group only when there is
// none, so setting a name twice leaves one entry.
void set_group(MachineState& s, const std::string& name, const std::string& word) {
  for (auto& g : s.modal)
    if (g.name == name) {
      g.words = {word};
      return;
    }
  s.modal.push_back({name, {word}});
}

// X and Y stay fixed whatever point is being probed, which works because recorded positions take X
// and Y from the plan and only Z from the report.
ProbeReport hit(double z) { return ProbeReport{-560, -380, z, true}; }

class Autolevels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, so a map saved by one test cannot be loaded by the next.
    dir_ = testing_child::fresh_test_dir("autolevel");
    auto opened = store::ConfigStore::in_directory(dir_, std::nullopt);
    // A fatal failure here makes GoogleTest skip the test body, so the bodies may dereference
    // store_ unchecked.
    ASSERT_TRUE(opened);
    store_.emplace(*opened);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the file anew at each call, so a match proves that the map reached the disk and not just
  // the shared store.
  std::string file() const {
    std::ifstream in(dir_ / store::kFileName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Probes every planned point with the same reply, returning the events.
  std::vector<AutolevelEvent> probe_all(Autolevel& a, const MachineState& s, double z) {
    std::vector<AutolevelEvent> all;
    while (a.probing()) {
      auto ev = a.on_probe(hit(z), s);
      // A report that records nothing leaves probing() true, so without this exit the loop would
      // never end.
      if (ev.empty()) break;
      all.insert(all.end(), ev.begin(), ev.end());
    }
    return all;
  }

  fs::path dir_;
  std::optional<store::ConfigStore> store_;
};

TEST(ProbeGrid, PlansRowByRowAndRefusesBadGrids) {
  auto six = grid::probe_points({0, 10, 5, 0, 5, 5});
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, (std::vector<Point2>{{0, 0}, {5, 0}, {10, 0}, {0, 5}, {5, 5}, {10, 5}}));
  // An end below the start is an empty plan, not an error.
  EXPECT_TRUE(grid::probe_points({0, -1, 1, 0, 5, 1})->empty());
  // 100 by 100 points is exactly kPointLimit, which is still allowed; the first case below has 101
  // by 100 and is refused.
  EXPECT_EQ(grid::probe_points({0, 99, 1, 0, 99, 1})->size(), 10000u);
  struct Case {
    grid::ProbeGrid grid;
    std::string message;
  };
  // Bad steps and non-finite bounds have their own messages. In the last case 1e300 / 1e-300
  // overflows a double, and the reported count is held at the largest 64-bit value instead of
  // wrapping round to a small number that might pass the limit.
  const Case cases[] = {
      {{0, 100, 1, 0, 99, 1}, "10100 points is too many to probe (at most 10000). Use a larger step."},
      {{0, 10, 1, 0, 10, 0}, "The probing step must be greater than zero."},
      {{0, 10, -1, 0, 10, 1}, "The probing step must be greater than zero."},
      {{0, NAN, 1, 0, 10, 1}, "The probing area must be numbers."},
      {{0, INFINITY, 1, 0, 10, 1}, "The probing area must be numbers."},
      {{0, 1e300, 1e-300, 0, 1e300, 1e-300},
       "18446744073709551615 points is too many to probe (at most 10000). Use a larger step."},
  };
  for (const auto& c : cases) {
    auto r = grid::probe_points(c.grid);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Numbers given as strings keep their spelling in the G-code ("5.0" gives Z5.0). Point 0 is probed
// at half the feedrate, 100 giving F50 and "120.0" giving F60, while point 1 uses the feedrate as
// written; a test probe also runs at the full rate. With no area given, the plan is the single
// point X0 Y0.
TEST_F(Autolevels, StartGivesSevenLinesPerPointOrTheFirstMissingNumber) {
  struct Case {
    const char* parameters;
    std::expected<Lines, std::string> want;
  };
  // The error names the first unusable parameter in the order clearanceZ, startZ, endZ, feedrate,
  // even when several are missing. A boolean, a null and non-numeric text all count as missing,
  // and so does everything when the parameters are not an object.
  const Case cases[] = {
      {R"({"clearanceZ": 5, "startZ": 1, "endZ": -5, "feedrate": 100})",
       Lines{"(Auto Level: probing point 0)", "G90", "G0 Z5", "G0 X0 Y0", "G0 Z1", "G38.2 Z-5 F50", "G0 Z5"}},
      {R"({"clearanceZ": "5.0", "startZ": 1, "endZ": -5, "feedrate": "120.0", "endX": 2.5, "stepX": 2.5})",
       Lines{"(Auto Level: probing point 0)", "G90", "G0 Z5.0", "G0 X0 Y0", "G0 Z1", "G38.2 Z-5 F60", "G0 Z5.0",
             "(Auto Level: probing point 1)", "G90", "G0 Z5.0", "G0 X2.5 Y0", "G0 Z1", "G38.2 Z-5 F120.0",
             "G0 Z5.0"}},
      {R"({"clearanceZ": 5, "startZ": 1, "endZ": -5, "feedrate": 100, "mode": "test"})",
       Lines{"G90", "G0 Z5", "G0 Z1", "G38.2 Z-5 F100", "G0 Z5"}},
      {R"({"clearanceZ": 5, "startZ": 1, "endZ": -5, "feedrate": "fast"})",
       std::unexpected("Autolevel needs a number for feedrate.")},
      {R"({"startZ": 1, "feedrate": null})", std::unexpected("Autolevel needs a number for clearanceZ.")},
      {R"({"clearanceZ": 5, "startZ": true, "endZ": -5, "feedrate": 1})",
       std::unexpected("Autolevel needs a number for startZ.")},
      {R"([1, 2])", std::unexpected("Autolevel needs a number for clearanceZ.")},
      {R"({"clearanceZ": 5, "startZ": 1, "endZ": -5, "feedrate": 100, "stepY": 0})",
       std::unexpected("The probing step must be greater than zero.")},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps the session planned by one case from affecting the
    // probing() check of another.
    Autolevel a(*store_);
    auto plan = a.start(parse(c.parameters), idle_state());
    if (!c.want) {
      ASSERT_FALSE(plan) << c.parameters;
      EXPECT_EQ(plan.error(), c.want.error());
      EXPECT_FALSE(a.probing());
      continue;
    }
    ASSERT_TRUE(plan) << c.parameters << ": " << plan.error();
    EXPECT_EQ(plan->lines, *c.want) << c.parameters;
    // Five lines can only be the test probe, which plans 0 points; otherwise 7 lines give 1 point
    // and 14 give 2.
    EXPECT_EQ(plan->points, plan->lines.size() == 5 ? 0u : plan->lines.size() / kLinesPerPoint);
    for (std::size_t k = 0; k < plan->points; ++k)
      EXPECT_EQ(a.point_lines(k), Lines(c.want->begin() + 7 * k, c.want->begin() + 7 * (k + 1)));
  }
}

// X runs 0, 5, 10 and Y runs 0, 5, which makes 3 x 2 = 6 points in row order.
TEST_F(Autolevels, ASixPointGridIsRecordedKeptAndNamedByItsFingerprint) {
  Autolevel a(*store_);
  auto plan = a.start(parse(R"({"clearanceZ": 5, "startZ": 1, "endZ": -15, "feedrate": 500,
                                "endX": 10, "stepX": 5, "endY": 5, "stepY": 5, "mode": "full"})"),
                      idle_state());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->points, 6u);
  // Machine Z -70 with the work offset -60 is work Z -10; the points vary.
  std::vector<AutolevelEvent> events;
  const double heights[] = {-70, -70.5, -69.75, -70, -70.25, -70};
  for (double z : heights) {
    auto ev = a.on_probe(hit(z), idle_state());
    events.insert(events.end(), ev.begin(), ev.end());
  }
  // Six updates, one for each point, and a complete event that follows the last update.
  ASSERT_EQ(events.size(), 7u);
  // After two points the work heights are -70 + 60 = -10 and -70.5 + 60 = -10.5, hence a deviation
  // of 0.5. The later -9.75 is not in yet, because each update covers only the points probed so
  // far.
  EXPECT_EQ(json::to_compact(*events[1].data()),
            R"({"current":2,"maxDeviation":0.5,"maxZ":-10.0,"minZ":-10.5,"probedPos":{"x":5.0,"y":0.0,"z":-10.5},"total":6})");
  EXPECT_EQ(events[5].event(), std::string("autolevel:update"));
  EXPECT_EQ(events[6].kind, AutolevelEvent::Kind::complete);
  EXPECT_FALSE(events[6].data());
  // Reports after the last point change nothing.
  EXPECT_TRUE(a.on_probe(hit(-60), idle_state()).empty());
  EXPECT_FALSE(a.probing());

  // The finishing time is handed in separately from the probe reports, so the test can look for an
  // exact value in the file.
  a.completed_at(1'700'000'000'123);
  EXPECT_NE(file().find("\"surfaceMap\": {"), std::string::npos);
  EXPECT_NE(file().find("1700000000123"), std::string::npos);
  // A new handle over the same file finds the finished map.
  Autolevel again(*store_);
  EXPECT_EQ(again.map(), a.map());
  // Index 4 is the second point of the second row: X5 Y5, with height -70.25 + 60 = -10.25.
  EXPECT_EQ(a.map().probed_positions[4], (Point3{5, 5, -10.25}));

  auto map = map_json(a.map(), current_work_zero(idle_state()));
  const auto& body = *map.data();
  // Built from the same positions, time and work zero as the kept map, so the fingerprint sent to
  // the app must equal the one of the stored document.
  const auto document = surface_map(a.map().probed_positions, 1'700'000'000'123, a.map().probed_with);
  EXPECT_EQ(body["fingerprint"], document.fingerprint());
  EXPECT_EQ(body["probedAt"], 1'700'000'000'123u);
  EXPECT_EQ(body["total"], 6u);
  EXPECT_EQ(body["stale"], false);
  EXPECT_EQ(document.probed_with.wcs, "G54");
  EXPECT_EQ(document.probed_with.wco.x, -560);
  // The kept config drops "mode" and does not add defaults such as startX that the app left out.
  EXPECT_EQ(json::to_compact(a.probe_state_reply()["state"]["config"]),
            R"({"clearanceZ":5,"endX":10,"endY":5,"endZ":-15,"feedrate":500,"startZ":1,"stepX":5,"stepY":5})");
}

// Units come from two places: $13=1 makes the reports inches, and G20 makes the planned
// coordinates inches. The recorded map is in millimetres either way.
TEST_F(Autolevels, ReportsInInchesAndAnUnusableReportAreHandled) {
  Autolevel a(*store_);
  MachineState s = idle_state();
  // wco keeps its old -60 here, so the expected result holds only if the offset comes from mpos
  // minus wpos: -0.5 + 0.3 = -0.2.
  s.status.mpos = {"0", "0", "-0.5"};
  s.status.wpos = {"0", "0", "-0.3"};
  s.settings["$13"] = "1";
  set_group(s, "units", "G20");
  ASSERT_TRUE(a.start(parse(R"({"clearanceZ": 1, "startZ": 0.5, "endZ": -1, "feedrate": 10, "startX": 1,
                                "endX": 1, "startY": 2, "endY": 2})"),
                      s));
  // Nothing usable: a failed probe, no position at all.
  EXPECT_TRUE(a.on_probe(ProbeReport{0, 0, -0.1, false}, s).empty());
  // Neither unusable report uses up the point, which is why the good report below still yields
  // both the update and the complete event of this one-point grid.
  EXPECT_TRUE(a.on_probe(ProbeReport{NAN, NAN, NAN, true}, s).empty());
  auto ev = a.on_probe(ProbeReport{0, 0, -0.1, true}, s);
  ASSERT_EQ(ev.size(), 2u);
  const auto& pos = (*ev[0].data())["probedPos"];
  // -0.1 + 0.2 = 0.1 inch, which is 2.54 mm. X and Y are the planned 1 and 2 inches, not the zeros
  // in the report.
  EXPECT_NEAR(pos["z"].get<double>(), 2.54, 1e-9);
  EXPECT_NEAR(pos["x"].get<double>(), 25.4, 1e-9);
  EXPECT_NEAR(pos["y"].get<double>(), 50.8, 1e-9);
}

TEST_F(Autolevels, AMovedWorkZeroMarksTheMapStaleOnce) {
  Autolevel a(*store_);
  ASSERT_TRUE(a.start(parse(R"({"clearanceZ": 5, "startZ": 1, "endZ": -15, "feedrate": 500,
                                "endX": 10, "stepX": 10, "endY": 10, "stepY": 10})"),
                      idle_state()));
  probe_all(a, idle_state(), -70);
  struct Case {
    std::string wcs;
    std::vector<std::string> wco;
    std::optional<bool> emitted;  // none: no event
  };
  // The steps run in order on one object, since an event is due only when staleness flips. A shift
  // of 0.0005 is within the 0.001 tolerance and 0.002 is beyond it; 0.003 is still stale, so it
  // stays silent. Moving back clears the mark, and another wcs sets it again even with an equal
  // offset.
  const Case steps[] = {
      {"G54", {"-560.000", "-380.000", "-60.000"}, std::nullopt},
      {"G54", {"-560.0005", "-380.000", "-60.000"}, std::nullopt},
      {"G54", {"-560.002", "-380.000", "-60.000"}, true},
      {"G54", {"-560.003", "-380.000", "-60.000"}, std::nullopt},
      {"G54", {"-560.000", "-380.000", "-60.000"}, false},
      {"G55", {"-560.000", "-380.000", "-60.000"}, true},
  };
  for (const auto& c : steps) {
    MachineState s = idle_state();
    set_group(s, "wcs", c.wcs);
    s.status.wco = c.wco;
    auto ev = a.staleness_changed(s);
    ASSERT_EQ(ev.has_value(), c.emitted.has_value()) << c.wcs << " " << c.wco[0];
    if (ev) {
      EXPECT_EQ(ev->event(), std::string("autolevel:map"));
      EXPECT_EQ((*ev->data())["stale"], *c.emitted);
    }
  }
}

TEST_F(Autolevels, AFailedSessionKeepsTheEarlierMapAndStopForgetsIt) {
  Autolevel a(*store_);
  const auto grid = parse(R"({"clearanceZ": 5, "startZ": 1, "endZ": -15, "feedrate": 500,
                              "endX": 10, "stepX": 10, "endY": 10, "stepY": 10})");
  ASSERT_TRUE(a.start(grid, idle_state()));
  // completed_at is not called, yet failed must bring this map back later, so the last on_probe
  // has to store it by itself.
  probe_all(a, idle_state(), -70);
  const SurfaceMap first = a.map();
  const std::string kept = file();

  ASSERT_TRUE(a.start(grid, idle_state()));
  // One of four points: an update with no complete event, leaving the session open for failed to
  // end.
  EXPECT_EQ(a.on_probe(hit(-71), idle_state()).size(), 1u);
  auto error = a.failed("Autolevel probing failed at point 1: ALARM:4 (Probe fail)");
  EXPECT_EQ(error.event(), std::string("autolevel:error"));
  // The raw string needs the x delimiter because the message ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(json::to_compact(*error.data()), R"x({"message":"Autolevel probing failed at point 1: ALARM:4 (Probe fail)"})x");
  EXPECT_EQ(a.map(), first);
  EXPECT_FALSE(a.probing());
  // Neither the second start nor the dropped point may have touched the file.
  EXPECT_EQ(file(), kept);

  ASSERT_TRUE(a.stop());
  EXPECT_EQ(a.map(), SurfaceMap{});
  EXPECT_EQ(file().find("\"surfaceMap\": {"), std::string::npos);
  EXPECT_EQ(json::to_compact(a.probe_state_reply()),
            R"({"state":{"config":null,"maxZ":null,"minZ":null,"probePoints":[],"probedPositions":[],"probedWith":null}})");
}

}  // namespace
}  // namespace machine::autolevel
