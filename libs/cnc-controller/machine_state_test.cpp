/*
 * Feeds raw controller lines through the parser into MachineState, and bare state words into
 * HomingTracker, then checks what was kept, replaced or derived. Most of the cases depend on
 * order, because a later line is merged into what earlier ones left behind. The expected positions
 * are compared as text, so the number of decimals is checked along with the value.
 */
#include "cnc-controller/machine_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cnc-controller/dialect/grbl/parser.hpp"

namespace cnc_controller::state {
namespace {

using Texts = std::vector<std::string>;

// Starts from a fresh state and applies the lines in order. The parser runs for real, so a failure
// in these tests may come from it as well as from the merge.
MachineState after(const std::vector<std::string>& lines) {
  MachineState s;
  for (const auto& line : lines) s.apply(parser::parse_line(line));
  return s;
}

TEST(MachineState, Defaults) {
  MachineState s;
  EXPECT_EQ(s.status.mpos, (Texts{"0.000", "0.000", "0.000"}));
  EXPECT_EQ(s.status.wpos, (Texts{"0.000", "0.000", "0.000"}));
  EXPECT_EQ(s.status.state, "");
  EXPECT_FALSE(s.status.wco);
  // Nine groups in a fixed order, with motion first and coolant last.
  ASSERT_EQ(s.modal.size(), 9u);
  EXPECT_EQ(s.modal[0].name, "motion");
  EXPECT_EQ(s.modal[8].name, "coolant");
  EXPECT_EQ(s.modal[8].words, Texts{"M9"});
  // The tool and feed start as present but empty text, which differs from the nullopt left by a
  // parser state report without those words.
  EXPECT_EQ(s.tool, std::optional<std::string>(""));
  EXPECT_EQ(s.feed, std::optional<std::string>(""));
  EXPECT_FALSE(s.is_moving());
  EXPECT_FALSE(s.is_spindle_on());
}

// The lines are applied in order, and the two lists are the positions expected after the last one.
// The name is printed when a check fails.
struct PositionCase {
  std::string name;
  std::vector<std::string> lines;
  Texts mpos;
  Texts wpos;
};

TEST(MachineState, PositionsAreDerivedFromTheOffsetWithTheReportedDecimals) {
  // Work is machine minus offset, and machine is work plus offset. In the case with the cached
  // offset and work positions, 1.0000 plus -1.250 gives "-0.2500", with the four decimals of the
  // new report and not the three of the offset. In the NaN case, "3.25" less 1 still gives "2.25",
  // so one unreadable axis does not spoil the others.
  const std::vector<PositionCase> cases = {
      {"offset in the report",
       {"<Idle|MPos:10.000,20.000,30.000|WCO:1.000,2.000,3.000>"},
       {"10.000", "20.000", "30.000"},
       {"9.000", "18.000", "27.000"}},
      {"cached offset, decimals of the new report",
       {"<Idle|MPos:10.000,20.000,30.000|WCO:1.000,2.000,3.000>", "<Idle|MPos:11.50,20.00,30.00>"},
       {"11.50", "20.00", "30.00"},
       {"10.50", "18.00", "27.00"}},
      {"no offset ever seen",
       {"<Idle|MPos:1.234,-5.6,7>"},
       {"1.234", "-5.6", "7"},
       {"1.234", "-5.6", "7"}},
      {"work positions with a longer offset",
       {"<Idle|WPos:1,2,3|WCO:0.5,0.5,0.5,9>"},
       {"2", "3", "4"},
       {"1", "2", "3"}},
      {"work positions with the cached offset",
       {"<Idle|MPos:0.000,0.000,0.000|WCO:-1.250,2.500,0.000>", "<Run|WPos:1.0000,1.0000,1.0000>"},
       {"-0.2500", "3.5000", "1.0000"},
       {"1.0000", "1.0000", "1.0000"}},
      {"both reported: taken as they are",
       {"<Idle|MPos:1.0,2.0,3.0|WPos:9,9,9|WCO:5,5,5>"},
       {"1.0", "2.0", "3.0"},
       {"9", "9", "9"}},
      {"an offset shorter than the positions counts as none",
       {"<Idle|MPos:5.00,5.00,5.00|WCO:1,1>"},
       {"5.00", "5.00", "5.00"},
       {"5.00", "5.00", "5.00"}},
      {"a text that does not read gives NaN; a non-digit fraction gives no decimals",
       {"<Idle|MPos:1-2,2.-,3.25|WCO:1,1,1>"},
       {"1-2", "2.-", "3.25"},
       {"NaN", "NaN", "2.25"}},
      {"neither reported: positions kept",
       {"<Idle|MPos:1.000,2.000,3.000>", "<Run|FS:10,0>"},
       {"1.000", "2.000", "3.000"},
       {"1.000", "2.000", "3.000"}},
      {"a derived list has as many axes as the reported one",
       {"<Idle|MPos:1.0,2.0,3.0,4.0|WCO:1,1,1,1>"},
       {"1.0", "2.0", "3.0", "4.0"},
       {"0.0", "1.0", "2.0", "3.0"}},
      {"decimals kept even where binary rounding would show",
       {"<Idle|MPos:0.300,0.000,0.000|WCO:0.100,0.000,0.000>"},
       {"0.300", "0.000", "0.000"},
       {"0.200", "0.000", "0.000"}},
  };
  for (const auto& c : cases) {
    MachineState s = after(c.lines);
    EXPECT_EQ(s.status.mpos, c.mpos) << c.name;
    EXPECT_EQ(s.status.wpos, c.wpos) << c.name;
  }
  // The second report has no WCO, and the offset from the first must survive it.
  EXPECT_EQ(after({"<Idle|MPos:1,2,3|WCO:1,2,3>", "<Idle|MPos:1,2,3>"}).status.wco,
            (Texts{"1", "2", "3"}));
}

// One state goes through four lines in turn, so each block of checks depends on the values left by
// the blocks before it.
TEST(MachineState, StatusFieldsMergeByTheirOwnRules) {
  MachineState s = after({"<Run|MPos:0,0,0|Bf:15,128|Ln:7|FS:500,1000|Pn:XZ|Ov:100,90,80|A:SF|"
                          "T:2|SD:10.0,/a.nc>"});
  EXPECT_EQ(s.status.state, "Run");
  EXPECT_EQ(s.status.planner_blocks, 15);
  EXPECT_EQ(s.status.rx_bytes, 128);
  EXPECT_EQ(s.status.pins, "XZ");
  EXPECT_EQ(s.status.accessories, "SF");

  // Only Bf:15 replaces both counters, so the receive count becomes absent;
  // no Pn empties the pins; A is kept without Ov; SD disappears.
  s.apply(parser::parse_line("<Hold:1|Bf:14>"));
  EXPECT_EQ(s.status.state, "Hold");
  // The number after the colon in "Hold:1" is held apart from the state word, which is why the
  // word compares equal to plain "Hold".
  EXPECT_EQ(s.status.sub_state, 1u);
  EXPECT_EQ(s.status.planner_blocks, 14);
  EXPECT_FALSE(s.status.rx_bytes);
  // Ln and FS are missing from this report, and their last values stay.
  EXPECT_EQ(s.status.line_number, 7);
  EXPECT_EQ(s.status.feed, 500);
  EXPECT_EQ(s.status.speed, 1000);
  EXPECT_EQ(s.status.pins, "");
  EXPECT_EQ(s.status.overrides, (std::vector<double>{100, 90, 80}));
  EXPECT_EQ(s.status.accessories, "SF");
  EXPECT_EQ(s.status.tool_text, "2");
  EXPECT_FALSE(s.status.sd_text);
  EXPECT_TRUE(s.is_moving());

  // Without Buf, RX or Bf both counters stay; Ov without A empties the accessories.
  s.apply(parser::parse_line("<Idle|Ov:100,100,100|Pn:P|F:20>"));
  EXPECT_EQ(s.status.planner_blocks, 14);
  // "Idle" comes without a sub-state, so the 1 from the hold must not linger.
  EXPECT_EQ(s.status.sub_state, 0u);
  EXPECT_EQ(s.status.accessories, "");
  EXPECT_EQ(s.status.pins, "P");
  EXPECT_EQ(s.status.feed, 20);
  // F carries the feed alone, so the speed from the earlier FS is kept.
  EXPECT_EQ(s.status.speed, 1000);
  EXPECT_FALSE(s.is_moving());

  // An alarm sets the state word only; the next report replaces it.
  s.apply(parser::parse_line("ALARM:1"));
  EXPECT_EQ(s.status.state, "Alarm");
  // The pins of the last report stay, as an alarm line says nothing about them.
  EXPECT_EQ(s.status.pins, "P");
  s.apply(parser::parse_line("<Idle>"));
  EXPECT_EQ(s.status.state, "Idle");
}

TEST(MachineState, MovingStateWords) {
  // The whole word has to match, so "Running" does not count as moving although it begins with
  // "Run". "Hold:0" does count, because its sub-state is split off first.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<Hold:0>", true},  {"<Run>", true},    {"<Jog>", true},    {"<Home>", true},
      {"<Door:1>", false}, {"<Idle>", false},  {"<Alarm>", false}, {"<Check>", false},
      {"<Sleep>", false},  {"<Running>", false}};
  for (const auto& [line, moving] : cases) {
    EXPECT_EQ(after({line}).is_moving(), moving) << line;
  }
}

TEST(MachineState, ParserStateSettingsParametersAndBanner) {
  // The eight G and M words give one modal group each, while T, F and S go to their own fields.
  MachineState s = after({"[GC:G1 G55 G17 G20 G91 G94 M4 M8 T3 F100 S12000]"});
  EXPECT_TRUE(s.is_spindle_on());
  EXPECT_EQ(s.tool, "3");
  EXPECT_EQ(s.modal.size(), 8u);  // no program group in this report

  s.apply(parser::parse_line("[GC:G0 G54 M5]"));
  EXPECT_FALSE(s.is_spindle_on());
  // The new report replaces the whole list, leaving only motion, wcs and spindle; nothing of the
  // eight earlier groups remains.
  EXPECT_EQ(s.modal.size(), 3u);
  EXPECT_FALSE(s.tool);  // absent, no longer the empty text
  s.apply(parser::parse_line("[GC:G0 G54 M9]"));
  // This report has no spindle group at all, which also reads as off.
  EXPECT_FALSE(s.is_spindle_on());

  s.apply(parser::parse_line("$110=500.000 (x max rate)"));
  s.apply(parser::parse_line("$2=0"));
  s.apply(parser::parse_line("$10=1"));
  s.apply(parser::parse_line("$110=600.000"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.settings) keys.push_back(k);
  // The map sorts its keys as text, not by number, so "$110" comes before "$2". The second $110
  // line replaced the value of the first and added no key.
  EXPECT_EQ(keys, (Texts{"$10", "$110", "$2"}));
  EXPECT_EQ(s.settings.at("$110"), "600.000");

  s.apply(parser::parse_line("[G54:1.000,2.000,3.000]"));
  s.apply(parser::parse_line("[G54:4.000,5.000,6.000]"));
  s.apply(parser::parse_line("[PRB:0.000,0.000,-5.125:1]"));
  // The second G54 line replaces the first, so together with PRB there are two parameters.
  EXPECT_EQ(s.parameters.at("G54"),
            dialect::ParameterValue(dialect::parameter::Coordinates{{"4.000", "5.000", "6.000"}}));
  EXPECT_EQ(s.parameters.size(), 2u);

  s.apply(parser::parse_line("Grbl 1.1h ['$' for help]"));
  EXPECT_EQ(s.version, "1.1h");
  EXPECT_EQ(s.settings.size(), 3u);  // a banner after a reset clears nothing

  // Replies that carry no state leave it as it was.
  MachineState before = s;
  for (const char* line : {"ok", "error:9", "[MSG:x]", "[VER:1.1h:]", "[OPT:V,15,128]",
                           "[echo:G0]", "[HLP:$$]", "garbage"}) {
    s.apply(parser::parse_line(line));
  }
  // The defaulted comparison covers every member, so a change to any field by one of these lines
  // would show here.
  EXPECT_EQ(s, before);
}

// One reported word, followed by the expected return value and the expected flags after it.
struct HomingStep {
  std::string state;
  bool changed;
  bool homing;
  bool homed;
};

TEST(HomingTracker, FollowsTheCycleThroughStateWords) {
  // A repeated "Home" or "Idle" returns false, since only a change of a flag counts. In the last
  // case `homed` stays true while the second cycle runs and drops only when that cycle ends in
  // Hold.
  const std::vector<std::pair<std::string, std::vector<HomingStep>>> cases = {
      {"home then idle",
       {{"Idle", false, false, false},
        {"Home", true, true, false},
        {"Home", false, true, false},
        {"Idle", true, false, true},
        {"Idle", false, false, true}}},
      {"alarm during homing",
       {{"Home", true, true, false}, {"Alarm", true, false, false}, {"Alarm", false, false, false}}},
      {"homed then alarm", {{"Home", true, true, false}, {"Idle", true, false, true}, {"Alarm", true, false, false}}},
      {"home then hold", {{"Home", true, true, false}, {"Hold", true, false, false}}},
      {"homed, home again, ends in hold",
       {{"Home", true, true, false},
        {"Idle", true, false, true},
        {"Home", true, true, true},
        {"Hold", true, false, false}}},
  };
  for (const auto& [name, steps] : cases) {
    // Each case gets a new tracker, which its steps share, because the result of a step depends on
    // the word before it.
    homing::HomingTracker t;
    for (const auto& step : steps) {
      EXPECT_EQ(t.active_state_reported(step.state), step.changed) << name << " at " << step.state;
      EXPECT_EQ(t.homing, step.homing) << name << " at " << step.state;
      EXPECT_EQ(t.homed, step.homed) << name << " at " << step.state;
      // The word is recorded even on steps that change no flag.
      EXPECT_EQ(t.last_state, step.state);
    }
  }
}

}  // namespace
}  // namespace cnc_controller::state
