// The manual tool change as the feeder sends it, in both unit systems, and
// the stop of the sequence when its measuring line is refused.

#include <gtest/gtest.h>

#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::testing {
namespace {

toolchange::ManualToolChange touch_plate() {
  toolchange::ManualToolChange m;
  m.tool_probe_command = "G38.2";
  m.probe_method = toolchange::method::TouchPlate{};
  m.tool_change_x = -5;
  m.tool_change_y = -5;
  m.tool_change_z = -10;
  m.tool_probe_x = -100;
  m.tool_probe_y = -20;
  m.tool_probe_z = -30;
  m.tool_probe_distance = 20;
  m.tool_probe_feedrate = 100;
  m.touch_plate_height = 1.5;
  return m;
}

// Answers every feeder line with "ok" until the feeder holds or runs dry.
Lines answer_feeder(Transcript& t, int limit = 40) {
  // Every line written is answered, the last one before a hold included.
  Lines out = t.take_writes();
  for (int i = 0; i < limit && !t.c.unanswered.empty(); ++i) {
    t.answer_lines(1);
    Lines more = t.take_writes();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

const event::FeederChanged* last_feeder_report(const std::vector<Event>& events) {
  const event::FeederChanged* found = nullptr;
  for (const Event& e : events) {
    if (auto* f = std::get_if<event::FeederChanged>(&e)) found = f;
  }
  return found;
}

TEST(ToolChange, ManualSequenceInMillimetresAndInches) {
  struct Case {
    const char* units;
    Lines first_part;
  };
  const Case cases[] = {
      {"G21", {"G4 P0.5\\n", "M5\\n", "G90\\n", "G53 G0 Z-10.000\\n", "G53 G0 X-5.000 Y-5.000\\n", "G4 P0.5\\n",
               "M0\\n"}},
      {"G20", {"G4 P0.5\\n", "M5\\n", "G90\\n", "G53 G0 Z-0.3937\\n", "G53 G0 X-0.1969 Y-0.1969\\n", "G4 P0.5\\n",
               "M0\\n"}},
  };
  for (const Case& c : cases) {
    Transcript t(touch_plate());
    t.greet_idle();
    t.replies({fmt::format("[GC:G0 G54 G17 {} G90 G94 M3 M9 T7 F0 S0]", c.units), "ok"});
    t.command(command::ToolChange{});
    EXPECT_EQ(answer_feeder(t), c.first_part) << c.units;
    ASSERT_TRUE(t.c.feeder.hold) << c.units;
    EXPECT_EQ(t.c.feeder.hold->reason, "M0");
    EXPECT_EQ(t.c.feeder.hold->message, "Tool Change T7");
    t.advance(250);
    const std::vector<Event> events = t.take_raw_events();
    const auto* report = last_feeder_report(events);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->report->hold);
    EXPECT_EQ(report->report->hold_reason.message, "Tool Change T7");
  }
  toolchange::ManualToolChange m = touch_plate();
  auto inches = m.variables(true);
  EXPECT_EQ(inches.find("tool_change_z")->as_string(), "-0.3937");
  EXPECT_EQ(inches.find("tool_probe_feedrate")->as_number(), 3.937);
  auto mm = m.variables(false);
  EXPECT_EQ(mm.find("tool_change_z")->as_string(), "-10.000");
  EXPECT_EQ(mm.find("touch_plate_height")->as_number(), 1.5);
}

TEST(ToolChange, WholeSequenceProbesSetsTheZeroAndReturns) {
  Transcript t(touch_plate());
  t.greet_idle();
  t.replies({"<Idle|MPos:10.000,20.000,-1.000|WPos:1.000,2.000,3.000>",
             "[GC:G0 G55 G17 G21 G90 G94 M3 M9 T2 F0 S0]", "ok"});
  t.command(command::ToolChange{});
  answer_feeder(t);
  // The operator changed the tool; the machine now sits above the probe.
  t.reply("<Idle|MPos:-100.000,-20.000,-30.000|WPos:1.000,2.000,3.000>");
  t.command(command::FeederResume{});
  EXPECT_EQ(answer_feeder(t), (Lines{"~", "G53 G0 X-100.000 Y-20.000\\n", "G53 G0 Z-30.000\\n", "G4 P0.5\\n",
                                     "G91 G38.2 F100 Z-20\\n", "G10 L20 P2 Z1.5\\n", "G53 G0 Z-10.000\\n",
                                     "G53 G0 X-5.000 Y-5.000\\n", "G4 P0.5\\n", "M0\\n"}));
  EXPECT_EQ(t.c.feeder.hold->message, "Restart Spindle");
  t.command(command::FeederResume{});
  EXPECT_EQ(answer_feeder(t), (Lines{"~", "G90\\n", "G0 X1 Y2\\n", "G0 Z3\\n", "M3\\n", "G4 P5\\n"}));
  EXPECT_FALSE(t.c.feeder.hold);
  EXPECT_TRUE(t.c.feeder.queue.empty());
}

TEST(ToolChange, RefusedProbeStopsTheSequenceBeforeAnyOffsetIsSet) {
  const toolchange::ProbeMethod methods[] = {toolchange::method::TouchPlate{},
                                             toolchange::method::ToolLengthOffset{}};
  for (const auto& method : methods) {
    toolchange::ManualToolChange m = touch_plate();
    m.probe_method = method;
    Transcript t(m);
    t.greet_idle();
    t.command(command::ToolChange{});
    answer_feeder(t);
    t.command(command::FeederResume{});
    Lines sent = t.take_writes();
    for (int i = 0; i < 6 && !sent.back().starts_with("G91"); ++i) {  // up to the probing line
      t.reply("ok");
      for (auto& w : t.take_writes()) sent.push_back(w);
    }
    ASSERT_TRUE(sent.back().starts_with("G91 G38.2")) << sent.back();
    t.reply("error:9");
    ASSERT_TRUE(t.c.feeder.hold);
    EXPECT_TRUE(t.c.feeder.hold->error);
    EXPECT_EQ(t.c.feeder.hold->message, "Tool change failed: G91 G38.2 F100 Z-50 was refused with error:9 (G-code lock)");
    EXPECT_TRUE(t.c.feeder.queue.empty());
    // Resuming releases the hold only; the offset line never goes out.
    t.command(command::FeederResume{});
    t.replies({"ok", "ok"});
    EXPECT_EQ(t.take_writes(), (Lines{"~"}));
  }
}

TEST(ToolChange, CustomMethodWithoutCommandsGoesStraightBack) {
  toolchange::ManualToolChange m = touch_plate();
  m.probe_method = toolchange::method::Custom{};
  Lines lines = m.macro_lines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[14], "%wait");
  EXPECT_EQ(lines[15], "G53 G0 Z[tool_change_z]");
  m.probe_method = toolchange::method::Custom{{"G38.2 Z-40 F50", "G10 L20 P1 Z0"}};
  lines = m.macro_lines();
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[15], "G38.2 Z-40 F50");
  EXPECT_EQ(lines[17], "G53 G0 Z[tool_change_z]");
}

TEST(ToolChange, ProgramM6UnderTheManualPolicyQueuesTheSequenceAfterThePause) {
  Transcript t(touch_plate());
  t.greet_idle();
  TempProgram program("G0 X1\nM6 T3\nG0 X2\n");
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n", "(M6) T3\\n", "G4 P0.5\\n"}));
  EXPECT_EQ(only(t.take_events(), "Written feeder"), (Lines{"Written feeder G4 P0.5\\n"}));
  EXPECT_EQ(t.c.workflow, Workflow::Paused);
  EXPECT_EQ(t.c.sender.hold->reason, "M6");
  // Answers go to the program lines first, then to the sequence.
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.c.sender.received, 2u);
  EXPECT_EQ(t.take_writes(), Lines{});
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"M5\\n"}));
}

TEST(ToolChange, SequenceWaitsForTheM6LineThatFoundNoRoom) {
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  Transcript t(touch_plate());
  t.greet_idle();
  TempProgram program(long_line + "\n" + long_line + "\nM6 T3\n");
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes().size(), 2u);
  EXPECT_TRUE(t.c.feeder.queue.empty());
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"(M6) T3\\n", "G4 P0.5\\n"}));
  EXPECT_FALSE(t.c.feeder.queue.empty());
}

// A program that fills the receive buffer with two long lines before its M6.
struct ToolChangeRun {
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  TempProgram program{long_line + "\n" + long_line + "\nM6 T2\nG0 X9\nG0 X10\n"};
  Transcript t{touch_plate()};
  ToolChangeRun() {
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    t.take_writes();
    t.take_events();
  }
  // Everything written from here on, answering every line until the feeder
  // holds with nothing unanswered.
  Lines run_to_hold() {
    Lines out;
    for (int i = 0; i < 60 && !t.c.unanswered.empty(); ++i) {
      EXPECT_LE(t.c.flow->in_flight(), 120u);
      t.answer_lines(1);
      for (auto& w : t.take_writes()) out.push_back(w);
    }
    return out;
  }
};

TEST(ToolChange, ResumeWhileTheM6LineWaitsKeepsTheProgramBehindTheSequence) {
  ToolChangeRun r;
  Transcript& t = r.t;
  ASSERT_EQ(t.c.workflow, Workflow::Paused);
  ASSERT_TRUE(t.c.sender.tool_change_after_line);
  // Resume while the M6 line still waits for room: nothing of the program
  // may go out before the sequence, and the run stays paused.
  t.command(command::Resume{});
  EXPECT_EQ(t.take_writes(), (Lines{"~"}));
  EXPECT_EQ(t.c.workflow, Workflow::Paused);
  Lines written = r.run_to_hold();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], "(M6) T2\\n");
  EXPECT_EQ(written[1], "G4 P0.5\\n");  // the sequence's first wait
  for (const std::string& w : written) EXPECT_FALSE(w.starts_with("G0 X9")) << w;
  EXPECT_EQ(written.back(), "M0\\n");
  ASSERT_TRUE(t.c.feeder.hold);
  EXPECT_EQ(t.c.feeder.hold->message, "Tool Change T0");
  EXPECT_EQ(t.c.sender.sent, 3u);
  EXPECT_EQ(t.c.sender.received, 3u);
}

TEST(ToolChange, RefusedProbeDuringARunStopsTheRunNamingTheLine) {
  ToolChangeRun r;
  Transcript& t = r.t;
  r.run_to_hold();  // at the first M0: the operator changes the tool
  t.command(command::FeederResume{});
  t.take_writes();
  for (int i = 0; i < 6 && t.c.unanswered.size() == 1 && !t.c.unanswered.front().line.starts_with("G91");
       ++i) {
    t.answer_lines(1);
    t.take_writes();
  }
  ASSERT_TRUE(t.c.unanswered.front().line.starts_with("G91 G38.2")) << t.c.unanswered.front().line;
  t.reply("<Idle|WPos:0.000,0.000,0.000|Bf:15,128>");  // everything before it has run
  t.take_events();
  t.reply("error:9");
  const std::string reason = "Tool change failed: G91 G38.2 F100 Z-50 was refused with error:9 (G-code lock)";
  Lines events = t.take_events();
  std::erase_if(events, [](const std::string& e) { return e.starts_with("RunProgress"); });
  EXPECT_EQ(events, (Lines{"ErrorReport 0 G-code lock", "WorkflowChanged 0", "ProgramStopped " + reason}));
  EXPECT_EQ(t.c.workflow, Workflow::Idle);
  EXPECT_EQ(t.c.sender.status().stopped_line, 3u);  // the M6 line, to start again from
  // Nothing more of the sequence or the program goes out, whatever comes.
  t.command(command::Resume{});
  EXPECT_EQ(t.take_writes(), (Lines{"~"}));
  EXPECT_TRUE(t.c.unanswered.empty());
}

}  // namespace
}  // namespace cnc_controller::testing
