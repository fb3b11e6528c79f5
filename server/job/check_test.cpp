/*
 * Tests the job check on hand-built jobs and machine facts, with no machine or files involved. The
 * helpers build a job and a homed machine that raise no warning unless a bound passes the travel,
 * so a test sees only what it provokes. The tests cover the travel tolerance on both sides, the
 * order in which warnings come out, and the inputs the fingerprint depends on.
 */
#include "server/job/check.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"

namespace job::check {
namespace {

using job_library::schema::Bounds;
using job_library::schema::Job;
using job_library::schema::Product;

Job with_product(double max_x, double min_y) {
  Job j;
  Product p;
  p.bounds = Bounds{{0, min_y, 0}, {max_x, 0, 0}};
  // Even an empty object counts as an estimate, which keeps estimateUnavailable out of the travel
  // tests.
  p.estimate = json::Value::object();
  j.product = p;
  return j;
}

MachineFacts homed_machine() {
  MachineFacts f;
  f.homed = true;
  f.travel = std::array<double, 3>{300, 300, 100};
  // With a zero offset, job coordinates equal machine coordinates, so the bounds can be read
  // straight against the range -300 to 0 on X and Y.
  f.offset = std::array<double, 3>{0, 0, 0};
  return f;
}

std::vector<std::string> kinds(const std::vector<Warning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.kind);
  return out;
}

TEST(JobCheck, TravelHasATolerance) {
  EXPECT_TRUE(warnings(with_product(0.005, 0), homed_machine(), std::nullopt).empty());
  auto over = warnings(with_product(0.02, 0), homed_machine(), std::nullopt);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].message, "The job goes 0.020 mm past the machine's travel on X.");
  EXPECT_EQ(over[0].extra["side"], "positive");
  EXPECT_DOUBLE_EQ(over[0].extra["overshoot"].get<double>(), 0.02);
  // 0.005 past the end of travel stays within the 0.01 tolerance.
  EXPECT_TRUE(warnings(with_product(0, -300.005), homed_machine(), std::nullopt).empty());
  auto under = warnings(with_product(0, -300.5), homed_machine(), std::nullopt);
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].extra["side"], "negative");
  EXPECT_NEAR(under[0].extra["overshoot"].get<double>(), 0.5, 1e-9);
  MachineFacts unhomed = homed_machine();
  unhomed.homed = false;
  // 5 mm over would be reported on a homed machine; without homing the travel check is skipped.
  EXPECT_TRUE(warnings(with_product(5, 0), unhomed, std::nullopt).empty());
}

TEST(JobCheck, GridLinksMapsAndEstimateInOrder) {
  Job j;
  j.recipe.operations.push_back({"grid", 1, "", json::Value{{"columns", 2},
                                                            {"rows", 1},
                                                            {"gap", 5},
                                                            {"pitch", {{"x", 10}, {"y", 10}}},
                                                            {"kept", {{1, 1}, {2, 1}}},
                                                            {"order", "rows"},
                                                            {"link", {{"machineZ", -5.25}, {"spindleDwellSeconds", 0}}}}});
  j.recipe.operations.push_back({"surfaceMap", 1, "", json::Value{{"map", std::string(64, 'a')}}});
  job_library::schema::Description d;
  job_library::schema::Warning from_product;
  from_product.kind = "fromProduct";
  from_product.message = "x";
  d.warnings.push_back(from_product);
  j.description = d;
  MachineFacts f;
  f.current_map = CurrentMap{std::string(64, 'b'), 7};
  f.work_zero = WorkZero{"G55", {0, 0, 0}};
  auto ws = warnings(j, f, std::nullopt);
  EXPECT_EQ(kinds(ws), (std::vector<std::string>{"notHomed", "linkZNotSet", "newerSurfaceMap", "estimateUnavailable",
                                                 "fromProduct"}));
  // The kinds are checked with EXPECT, which goes on after a failure, so this keeps the indexing
  // below within the list.
  if (ws.size() < 3) return;
  EXPECT_EQ(ws[1].message, "No safe height is set for this machine: the links rise to Z-5.25 in machine coordinates.");
  EXPECT_TRUE(ws[2].extra["recipeMap"]["probedAt"].is_null());

  // Homed, with a safe height 0.25 off the recipe's link and the work zero still in G55: notHomed
  // goes, linkZNotSet becomes linkZChanged, and the supplied map lets the work zero be compared.
  f.homed = true;
  f.safe_height = -5;
  job_library::surface_map::SurfaceMap map;  // probed in G54
  map.probed_at = 3;
  ws = warnings(j, f, map);
  EXPECT_EQ(kinds(ws), (std::vector<std::string>{"linkZChanged", "newerSurfaceMap", "workZeroMoved",
                                                 "estimateUnavailable", "fromProduct"}));
  EXPECT_EQ(ws[0].message, "The links rise to Z-5.25 in machine coordinates; the machine's setting is now Z-5.");
  // An equal height and a shift of 0.0005, under the 0.001 limit, silence both; the map names
  // still differ, so newerSurfaceMap stays.
  f.safe_height = -5.25;
  f.work_zero = WorkZero{"G54", {0, 0, 0.0005}};
  EXPECT_EQ(kinds(warnings(j, f, map)), (std::vector<std::string>{"newerSurfaceMap", "estimateUnavailable", "fromProduct"}));
}

TEST(JobCheck, FingerprintFollowsRevisionChecksumAndWarnings) {
  Job j;
  // A job without a product gives estimateUnavailable, so the list has a first warning to alter
  // below.
  auto ws = warnings(j, MachineFacts{}, std::nullopt);
  const auto base = fingerprint(3, "abc", ws);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(fingerprint(3, "abc", warnings(j, MachineFacts{}, std::nullopt)), base);
  EXPECT_NE(fingerprint(4, "abc", ws), base);
  EXPECT_NE(fingerprint(3, "abd", ws), base);
  auto changed = ws;
  // One trailing space in a message is enough to change the hash, and so is one added key in the
  // extra values.
  changed[0].message += " ";
  EXPECT_NE(fingerprint(3, "abc", changed), base);
  changed = ws;
  changed[0].extra["x"] = 5.0;
  EXPECT_NE(fingerprint(3, "abc", changed), base);
}

}  // namespace
}  // namespace job::check
