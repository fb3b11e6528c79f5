/*
 * Pins the exact JSON sent to the apps, and the values and refusal sentences read from what they
 * send back. The writers get hand-filled reports, and their results are compared mostly as compact
 * text, so that a changed key, key order or number form fails a test. The readers get JSON
 * literals and are checked value by value, or by the whole sentence of a refusal. The tests share
 * the helpers `text` and `parse` but no state, so their order does not matter.
 */
#include "server/native/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "json/write.hpp"

namespace native::json {
namespace {

namespace cc = cnc_controller;

std::string text(const Value& v) { return ::json::to_compact(v); }
Value parse(std::string_view t) { return *::json::parse(t); }

TEST(JsonNumbers, WrittenAsJavaScriptPrintsThem) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1000.0, "1000"},
      {12.5, "12.5"},
      {-0.0, "0"},
      {-3.0, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(number(c.in)), c.out) << c.in;
}

// The full report sets the optional fields and the bare one leaves them unset. Together they show
// which keys an app may not count on: accessoryState, buf, feedrate, ln, spindle and wco are
// missing from the bare status.
TEST(ControllerState, KeysOfAFullAndOfABareReport) {
  cc::state::Status s;
  s.state = "Run";
  s.sub_state = 2;
  // Seven texts for six axes: the output ends with c as "6.000", and "7.000" is not written.
  s.mpos = {"1.000", "2.000", "3.000", "4.000", "5.000", "6.000", "7.000"};
  s.wpos = {"0.000", "0.500", "1.000"};
  s.wco = std::vector<std::string>{"1.000", "1.500", "2.000"};
  s.planner_blocks = 15.0;
  s.rx_bytes = 128.0;
  s.line_number = 42.0;
  s.feed = 1000.0;
  s.speed = 12000.5;
  s.pins = "XP";
  s.overrides = {100.0, 100.0, 100.0};
  s.accessories = "SF";
  cc::dialect::ParserState p;
  // A group with one code is written as a plain text, a group with none or several as an array: G1
  // becomes "G1", the empty program group [], and M7 with M8 ["M7","M8"].
  p.modal = {{"motion", {"G1"}}, {"wcs", {"G54"}}, {"program", {}}, {"coolant", {"M7", "M8"}}};
  p.tool = "1";
  // The parser's feed is a text and passes through untouched, dot included, while the status feed
  // is a number and falls under the number rule.
  p.feed = "1000.";
  p.speed = "12000";
  EXPECT_EQ(text(controller_state(s, p)),
            R"({"parserstate":{"feedrate":"1000.","modal":{"coolant":["M7","M8"],"motion":"G1",)"
            R"("program":[],"wcs":"G54"},"spindle":"12000","tool":"1"},)"
            R"("status":{"accessoryState":"SF","activeState":"Run","buf":{"planner":15,"rx":128},)"
            R"("feedrate":1000,"ln":42,"mpos":{"a":"4.000","b":"5.000","c":"6.000","x":"1.000",)"
            R"("y":"2.000","z":"3.000"},"ov":[100,100,100],"pinState":"XP","spindle":12000.5,)"
            R"("subState":2,"wco":{"x":"1.000","y":"1.500","z":"2.000"},)"
            R"("wpos":{"x":"0.000","y":"0.500","z":"1.000"}}})");

  cc::state::Status bare;
  bare.state = "Idle";
  auto v = controller_state(bare, cc::dialect::ParserState{});
  std::vector<std::string> keys;
  for (const auto& [k, x] : v["status"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"activeState", "mpos", "ov", "pinState", "subState",
                                            "wpos"}));
  EXPECT_EQ(text(v["parserstate"]), R"({"feedrate":"","modal":{},"spindle":"","tool":""})");
  cc::state::Status infinite;
  infinite.feed = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(controller_state(infinite, {})["status"]["feedrate"].is_null());
}

TEST(SettingsAndCapabilities, Fixtures) {
  cc::state::Parameters params;
  params["G54"] = cc::dialect::parameter::Coordinates{{"1.000", "2.000", "3.000"}};
  params["TLO"] = cc::dialect::parameter::Text{"0.500"};
  params["PRB"] = cc::dialect::parameter::Probe{{"0.000", "0.000", "-5.250"}, true};
  cc::state::Settings set{{"$110", "500.000"}, {"$13", "0"}};
  EXPECT_EQ(text(settings("1.1h", params, set)),
            R"({"parameters":{"G54":{"x":"1.000","y":"2.000","z":"3.000"},)"
            R"("PRB":{"result":1,"x":"0.000","y":"0.000","z":"-5.250"},"TLO":"0.500"},)"
            R"("settings":{"$110":"500.000","$13":"0"},"version":"1.1h"})");

  // Capabilities that are not known are written as null instead of being left out, so an app can
  // tell unknown from false, which the known hardLimits below gives.
  cc::normalized::Capabilities unknown;
  unknown.destructive_commands = {{"$RST", "Erases."}, {"$SLP", "Sleeps."}};
  EXPECT_EQ(text(capabilities(unknown)),
            R"({"destructiveCommands":[{"explanation":"Erases.","prefix":"$RST"},)"
            R"({"explanation":"Sleeps.","prefix":"$SLP"}],"firmware":"Grbl","hardLimits":null,)"
            R"("homingDirectionInverted":null,"homingEnabled":null,"laserMode":null,)"
            R"("maxTravel":null,"reportedUnits":null,"softLimits":null,"spindle":null,)"
            R"("stepsPerMM":null})");
  cc::normalized::Capabilities known;
  known.hard_limits = false;
  known.laser_mode = true;
  known.reported_units = true;
  known.spindle = cc::normalized::SpindleRange{0, 24000.0};
  known.steps_per_mm = std::vector<cc::normalized::AxisNumber>{{'X', 80.0}, {'Y', 80.5}};
  known.homing_direction_inverted = std::vector<cc::normalized::AxisFlag>{{'X', true}};
  auto k = capabilities(known);
  EXPECT_EQ(text(k["spindle"]), R"({"max":24000,"min":0})");
  EXPECT_EQ(text(k["stepsPerMM"]), R"({"X":80,"Y":80.5})");
  EXPECT_EQ(text(k["homingDirectionInverted"]), R"({"X":true})");
  EXPECT_EQ(k["reportedUnits"], "in");
  EXPECT_EQ(k["hardLimits"], false);
}

TEST(StatusPayloads, FeederSenderHomingProbes) {
  // An empty first text leaves out `data` and a false flag leaves out `err`, but `msg` is written
  // even when empty.
  cc::controller::HoldReason bare{"", "", false};
  EXPECT_EQ(text(hold_reason(bare)), R"({"msg":""})");
  EXPECT_EQ(text(hold_reason(cc::controller::HoldReason{"M6", "Tool 2", true})),
            R"({"data":"M6","err":true,"msg":"Tool 2"})");
  EXPECT_EQ(text(hold_reason(std::nullopt)), "null");

  cc::sender::FeederReport f;
  f.queue = 3;
  // A report can carry a reason while it is not holding. The writer has to go by `hold` and send
  // null until that is true.
  f.hold_reason = {"M0", "ignored while not holding", false};
  EXPECT_EQ(text(feeder_status(f)), R"({"hold":false,"holdReason":null,"pending":false,"queue":3})");
  f.hold = true;
  EXPECT_EQ(text(feeder_status(f)["holdReason"]), R"({"data":"M0","msg":"ignored while not holding"})");

  cc::sender::SenderReport s;
  s.name = "part.nc";
  s.size = 1200;
  s.total = 40;
  s.sent = 10;
  s.received = 9;
  s.started_at = 1700000000000;
  s.elapsed = 5000;
  s.remaining = 15000;
  s.hold = cc::controller::HoldReason{"%wait", "", false};
  EXPECT_EQ(text(sender_status(s, parse(R"({"k":1})"))),
            R"({"context":{"k":1},"elapsedTime":5000,"finishTime":0,"hold":true,)"
            R"("holdReason":{"data":"%wait","msg":""},"name":"part.nc","received":9,)"
            R"("remainingTime":15000,"sent":10,"size":1200,"sp":1,"startLine":1,)"
            R"("startTime":1700000000000,"stoppedLine":0,"total":40})");

  EXPECT_EQ(text(homing(true, false)), R"({"homed":false,"homing":true})");
  EXPECT_EQ(text(probe_reports({{1.0, 2.5, std::nan(""), true}, {0, 0, -1.25, false}})),
            R"({"reports":[{"succeeded":true,"x":1,"y":2.5,"z":null},)"
            R"({"succeeded":false,"x":0,"y":0,"z":-1.25}]})");
}

// X and y come first and b follows as the B axis, whatever their case; then come the other keys,
// zz before é by their bytes. Values are converted too: the text "2" gives 2, true gives 1 and the
// text "x" gives NaN.
TEST(AxisValues, AxisOrderThenTheRest) {
  auto got = axis_values(parse(R"({"zz":3,"y":"2","X":1,"b":true,"é":"x"})"));
  // Four of the five expected pairs. The fifth holds NaN, which does not equal even itself, so it
  // is checked apart with isnan.
  std::vector<std::pair<char32_t, double>> want{{U'X', 1}, {U'y', 2}, {U'b', 1}, {U'?', 3}};
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
  EXPECT_EQ(got[4].first, U'é');
  EXPECT_TRUE(std::isnan(got[4].second));
  EXPECT_TRUE(axis_values(parse("[1,2]")).empty());
}

// One sentence is returned even when two settings are wrong: in the third case laserMode comes
// first in the text, yet homingDirectionInverted is the one named.
TEST(SettingChanges, ChecksInOrder) {
  struct Case {
    const char* in;
    const char* error;
  } refused[] = {
      {"[]", "These are not machine settings."},
      {R"({"laserMode":true,"zoom":1})", "\"zoom\" is not a machine setting."},
      {R"({"laserMode":1,"homingDirectionInverted":{"x":1}})",
       "homingDirectionInverted must be true or false per axis."},
      {R"({"homingDirectionInverted":[true]})", "homingDirectionInverted must give a value per axis."},
      {R"({"reportedUnits":"inch"})", "reportedUnits must be \"mm\" or \"in\"."},
      {R"({"spindle":5})", "spindle must give a min and a max."},
      {R"({"spindle":{"min":-1}})", "spindle.min must be a number of 0 or more."},
      {R"({"spindle":{"max":"10"}})", "spindle.max must be a number of 0 or more."},
      {R"({"softLimits":"yes"})", "softLimits must be true or false."},
      {R"({"stepsPerMM":{"x":80,"Y":-1}})", "stepsPerMM must be a number of 0 or more."},
      {R"({"stepsPerMM":{"x":80,"w":1}})", "stepsPerMM has no axis w."},
      {R"({"maxTravel":{"xy":1}})", "maxTravel has no axis xy."},
  };
  for (const auto& c : refused) {
    auto got = setting_changes(parse(c.in));
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
  EXPECT_EQ(std::string("reportedUnits must be \"mm\" or \"in\".").size(), 35u);

  auto empty = setting_changes(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, cc::normalized::SettingChanges{});

  // A null passes the checks and leaves its field unset, as for spindle.max and laserMode, while
  // false is a real change, as for hardLimits.
  auto full = setting_changes(parse(
      R"({"stepsPerMM":{"z":400,"x":80,"X":81},"spindle":{"min":-0.0,"max":null},)"
      R"("reportedUnits":"in","laserMode":null,"hardLimits":false})"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->steps_per_mm);
  // Axis order; "X" and "x" both kept in key order.
  std::vector<cc::normalized::AxisNumberChange> steps{{"X", 81}, {"X", 80}, {"Z", 400}};
  EXPECT_EQ(*full->steps_per_mm, steps);
  ASSERT_TRUE(full->spindle);
  EXPECT_EQ(full->spindle->min, 0.0);
  // -0.0 compares equal to 0.0, so the check above would pass for either; only the sign bit shows
  // that the minus was dropped.
  EXPECT_FALSE(std::signbit(*full->spindle->min));
  EXPECT_FALSE(full->spindle->max);
  EXPECT_EQ(full->reported_units, true);
  EXPECT_FALSE(full->laser_mode);
  EXPECT_EQ(full->hard_limits, false);
}

TEST(RawSettingsAndContext, ReadAsTexts) {
  std::vector<Value> raw{parse(R"(["$110",500])"), parse(R"("$1")"), parse("[]"),
                         parse(R"([1.5,{"a":null}])")};
  // A text goes over without its quotes and other items as compact JSON, so 500 gives "500". A
  // value that is no array and an array without items both give two empty texts, which keeps one
  // pair per element.
  std::vector<std::pair<std::string, std::string>> want{
      {"$110", "500"}, {"", ""}, {"", ""}, {"1.5", R"({"a":null})"}};
  EXPECT_EQ(raw_setting_changes(raw), want);

  auto ctx = context(parse(R"({"b":[1,"x",null],"a":{"n":2},"c":true})"));
  ASSERT_EQ(ctx.size(), 3u);
  EXPECT_EQ(ctx.entries()[0].name, "a");
  EXPECT_EQ(ctx.entries()[1].name, "b");
  EXPECT_EQ(ctx.entries()[2].name, "c");
  EXPECT_EQ(ctx.entries()[0].value.as_object().find("n")->as_number(), 2.0);
  EXPECT_EQ(ctx.entries()[1].value.as_array()[1].as_string(), "x");
  EXPECT_TRUE(ctx.entries()[1].value.as_array()[2].is_null());
  EXPECT_TRUE(ctx.entries()[2].value.as_bool());
  EXPECT_TRUE(context(parse("[1]")).empty());
}

}  // namespace
}  // namespace native::json
