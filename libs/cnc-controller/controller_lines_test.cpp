// Program and feeder lines as they reach the port: % lines, bracketed
// expressions with their variables, program pauses, M6 under each tool-change
// policy, client lines and realtime bytes.

#include <gtest/gtest.h>

#include "cnc-controller/transcript_harness.hpp"
#include "cnc-gcode/expression/expand.hpp"

namespace cnc_controller::testing {
namespace {

// Runs a program, answering every line, and gives the sender's lines.
Lines run_program(Transcript& t, std::string_view text, int answers = 50) {
  TempProgram program(text);
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  Lines all = t.take_writes();
  for (int i = 0; i < answers && t.c.workflow == Workflow::Running; ++i) {
    t.reply("ok");
    for (auto& w : t.take_writes()) all.push_back(w);
  }
  return all;
}

TEST(Lines, ExpressionsAreExpandedWhenDueWithAssignmentsCarriedAlong) {
  Transcript t;
  t.greet_idle();
  t.reply("<Idle|MPos:10.000,20.000,-5.000|WPos:1.000,2.000,3.000>");
  Lines sent = run_program(t,
                           "%depth = 2\n"
                           "G1 Z[-depth] X[posx + 1]\n"
                           "%depth = depth * 3, global.safe = 7\n"
                           "G1 Z[-depth] F[mposy * 10]\n"
                           "G0 Z[global.safe] (safe [height])\n");
  EXPECT_EQ(sent, (Lines{"G1 Z-2 X2\\n", "G1 Z-6 F200\\n", "G0 Z7\\n", "G4 P0.5\\n"}));

  // The global object outlives the program; a macro's variables are its own
  // and carry from line to line of the batch.
  t.command(command::Stop{});
  t.take_writes();
  Object vars;
  vars.set("step", Value::number(0.5));
  t.command(command::Macro{"G0 Z[global.safe]\n%step = step * 4\nG0 X[step]", vars});
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 Z7\\n", "G0 X2\\n"}));
  t.command(command::Lines{std::nullopt, {"G0 X[step]"}});  // another batch: no `step`
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X[step]\\n"}));
}

// Lines without an expression go out as they are; the variables an
// expression reads after them are still those of the machine and of the
// globals at its own turn.
TEST(Lines, ExpressionsAfterPlainLinesReadTheValuesOfTheirOwnTurn) {
  Transcript t;
  t.greet_idle();
  t.command(command::Macro{"%global.v = 4", Object()});
  t.answer_all();
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  TempProgram program("%a = 2, xmin = '5'\n" + long_line + "\n" + long_line + "\n" + long_line +
                      "\n%b = posx\nG0 X[a + b] Y[global.v] Z[xmin]\nM0\nG0 X1\nG0 Y[global.v] Z[posy]\n");
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes().size(), 2u);  // two long lines fill the budget
  t.reply("<Run|WPos:7.000,3.000,0.000>");
  t.reply("ok");
  EXPECT_EQ(t.take_writes().size(), 1u);  // the third
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X9 Y4 Z5\\n", "M0\\n"}));
  t.replies({"ok", "ok", "ok"});
  EXPECT_EQ(t.c.workflow, Workflow::Paused);
  // A macro while the run is paused changes a global that the program reads
  // after a line that reads nothing.
  t.command(command::Macro{"%global.v = 6", Object()});
  t.answer_all();
  t.reply("<Idle|WPos:1.000,8.000,0.000>");
  t.command(command::Resume{});
  EXPECT_EQ(t.take_writes(), (Lines{"~", "G0 X1\\n", "G0 Y6 Z8\\n", "G4 P0.5\\n"}));
}

TEST(Lines, MessageBeforeM0BecomesTheHoldMessage) {
  Transcript t;
  t.greet_idle();
  t.replies({"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T5 F0 S0]", "ok"});
  t.take_events();
  Lines sent = run_program(t, "%msg Insert the [tool] bit\nM0\nG0 X1\n");
  EXPECT_EQ(sent, (Lines{"M0\\n"}));
  EXPECT_EQ(only(t.take_events(), "ProgramPause"), (Lines{"ProgramPause M0|Insert the 5 bit"}));
  t.command(command::Resume{});
  t.reply("ok");
  Lines more = run_program(t, "M0\n");
  EXPECT_EQ(only(t.take_events(), "ProgramPause"), (Lines{"ProgramPause M0|M0"}));
  EXPECT_EQ(more, (Lines{"M0\\n"}));
}

TEST(Lines, WaitSendsADwellAndHoldsUntilEverythingIsAnswered) {
  Transcript t;
  t.greet_idle();
  TempProgram program("G0 X1\nG0 X2\n%wait 2\nG0 X3\n");
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n", "G0 X2\\n", "G4 P2\\n"}));
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.take_writes(), Lines{});
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X3\\n", "G4 P0.5\\n"}));
}

TEST(Lines, WaitThatHasToWaitForRoomStillHoldsOnceWritten) {
  Transcript t;
  t.greet_idle();
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000 (" + std::string(20, 'c') + ")";
  std::string text;
  for (int i = 0; i < 3; ++i) text += long_line + "\n";
  text += "%wait\nG0 X[posx]\n";
  TempProgram program(text);
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  Lines first = t.take_writes();
  ASSERT_EQ(first.size(), 2u);  // two long lines fill the budget
  t.reply("ok");
  EXPECT_EQ(t.take_writes().size(), 1u);  // the third
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G4 P0.5\\n"}));  // the dwell itself goes once there is room
  t.reply("<Idle|WPos:7.000,0.000,0.000>");
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), Lines{});  // nothing passes the dwell before its answer
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X7\\n", "G4 P0.5\\n"}));
}

TEST(Lines, PauseLineThatFindsNoRoomStillGoesOutBeforeTheHold) {
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  for (const char* pause_line : {"G0 Z10 M0", "M6 T3"}) {
    Transcript t;
    t.greet_idle();
    TempProgram program(long_line + "\n" + long_line + "\n" + pause_line + "\nG0 X1\n");
    t.load("p.nc", program);
    t.take_writes();
    t.command(command::Start{});
    EXPECT_EQ(t.take_writes().size(), 2u) << pause_line;
    EXPECT_EQ(t.c.workflow, Workflow::Paused) << pause_line;
    t.reply("ok");
    const std::string sent = std::string(pause_line) == "M6 T3" ? "(M6) T3\\n" : "G0 Z10 M0\\n";
    EXPECT_EQ(t.take_writes(), (Lines{sent})) << pause_line;
    t.replies({"ok", "ok"});
    EXPECT_EQ(t.c.sender.received, 3u);
    EXPECT_EQ(t.take_writes(), Lines{}) << pause_line;  // held after the pause line
  }
}

TEST(Lines, M6UnderEachToolChangePolicy) {
  struct Case {
    const char* name;
    toolchange::Config config;
    Lines sent;
    Lines pauses;
    bool sequence_queued;
  };
  toolchange::ManualToolChange manual;
  const Case cases[] = {
      {"pass through", toolchange::policy::PassThrough{}, {"M6 T1\\n", "G0 X1\\n", "G4 P0.5\\n"}, {}, false},
      {"pause", toolchange::policy::Pause{}, {"(M6) T1\\n"}, {"ProgramPause M6|M6 T1"}, false},
      {"manual", manual, {"(M6) T1\\n"}, {"ProgramPause M6|M6 T1"}, true},
  };
  for (const Case& c : cases) {
    Transcript t(c.config);
    t.greet_idle();
    run_program(t, "M6 T1\nG0 X1\n", 0);
    Lines events = t.take_events();
    Lines feeder = only(events, "Written feeder");
    Lines program_lines = only(events, "Written sender");
    for (auto& l : program_lines) l = l.substr(15);
    EXPECT_EQ(program_lines, c.sent) << c.name;
    EXPECT_EQ(only(events, "ProgramPause"), c.pauses) << c.name;
    EXPECT_EQ(!feeder.empty() || !t.c.feeder.queue.empty(), c.sequence_queued) << c.name;
  }
  // Inside a comment M6 is not seen, and the comment is not sent.
  Transcript t;
  t.greet_idle();
  EXPECT_EQ(run_program(t, "G0 X10 (M6 T2)\n", 0), (Lines{"G0 X10\\n", "G4 P0.5\\n"}));
  EXPECT_EQ(only(t.take_events(), "ProgramPause"), Lines{});
}

TEST(Lines, FeederSendsOneLinePerAnswerAndStopsWhenAsked) {
  Transcript t;
  t.greet_idle();
  t.command(command::Lines{1, {"G0 X1", "", "G0 X2\r\nG0 X3"}});
  t.command(command::Lines{2, {"G0 Y1"}});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n"}));
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X2\\n"}));
  t.reply("error:20");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X3\\n"}));
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 Y1\\n"}));
  t.reply("ok");
  EXPECT_EQ(only(t.take_events(), "RequestSettled"),
            (Lines{"RequestSettled 1 ok", "RequestSettled 1 error:20 (Unsupported command)", "RequestSettled 1 ok",
                   "RequestSettled 2 ok"}));
  // The last line of a batch already out: the next batch goes at once.
  t.command(command::Lines{3, {"G0 Z1"}});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 Z1\\n"}));
  t.reply("ok");

  t.command(command::Macro{"G0 X1\nG0 X2\nG0 X3", {}});
  t.command(command::FeederStop{});
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n"}));
}

TEST(Lines, FeederLineDueInAlarmEmptiesTheFeeder) {
  Transcript t;
  t.greet_idle();
  t.command(command::Lines{1, {"G0 X1", "G0 X2"}});
  t.reply("<Alarm|WPos:0.000,0.000,0.000>");
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n"}));
  EXPECT_TRUE(t.c.feeder.queue.empty());
}

TEST(Lines, ClientLinesAndRealtimeBytes) {
  Transcript t;
  t.greet_idle();
  t.command(command::Write{" ? "});
  EXPECT_TRUE(t.c.client_status_asked);
  t.command(command::Realtime{4, 0});
  t.command(command::Realtime{5, 3});
  t.command(command::Realtime{6, 6});
  t.command(command::Realtime{7, 2});
  t.command(command::Realtime{5, 16});  // out of range: refused
  EXPECT_EQ(only(t.take_events(), "Written"),
            (Lines{"Written client  ? ", "Written client \\x85", "Written client \\x93", "Written client \\x9F",
                   "Written client \\x97"}));
  // Nothing goes out before the connection is open.
  Transcript closed;
  closed.c.open = false;
  closed.command(command::Write{"G0 X1\n"});
  closed.command(command::Lines{1, {"G0 X1"}});
  EXPECT_EQ(closed.take_writes(true), Lines{});
}

TEST(Lines, ExpressionContextDescribesTheMachine) {
  Transcript t;
  t.greet_idle();
  t.replies({"<Idle|MPos:-1.500,2.000,-0.000|WPos:3.000,4.000,5.000>",
             "[GC:G1 G55 G17 G20 G91 G94 M3 M7 M8 T3 F100 S0]", "ok", "[PRB:1.000,2.000,3.000:1]",
             "[G54:4.000,5.000,6.000]", "[TLO:0.250]"});
  Object vars;
  vars.set("xmax", Value::string("12"));
  t.c.expression_context(vars);
  EXPECT_EQ(cnc_gcode::expression::translate(
                "[xmax] [xmin] [mposx] [mposz] [posz] [modal.wcs] [modal.units] [tool] "
                "[params.G54.y] [params.PRB.result] [params.PRB.z] [params.TLO] [modal.coolant]",
                vars),
            "12 0 -1.5 0 5 G55 G20 3 5.000 1 3.000 0.250 M7\nM8");
}

// A line that a bound of the expression language refused goes on as written,
// with one warning for the line that names the bound.
TEST(Lines, ExpressionRefusedByABoundIsToldOncePerLine) {
  Transcript t;
  t.greet_idle();
  std::string text = "%s = 'w'\n";
  for (int i = 0; i < 20; ++i) text += "%s = s + s\n";  // 1 MiB
  text +=
      "G1 X[s + s] Y[s + s]\n"
      "%j = [s, s].join(), k = 1\n"
      "G0 X[k] Y[nosuch]\n"
      "%msg [s + s]\n"
      "M0\n";
  Lines sent = run_program(t, text);
  EXPECT_EQ(sent, (Lines{"G1 X[s + s] Y[s + s]\\n", "G0 X1 Y[nosuch]\\n", "M0\\n"}));
  const std::string string_bytes(cnc_gcode::expression::limits::describe(
      cnc_gcode::expression::limits::Bound::string_bytes));
  EXPECT_EQ(only(t.take_events(), "ExpressionRefused"),
            (Lines{"ExpressionRefused sender G1 X[s + s] Y[s + s]|" + string_bytes,
                   "ExpressionRefused sender %j = [s, s].join(), k = 1|" + string_bytes,
                   "ExpressionRefused sender %msg [s + s]|" + string_bytes}));
  // Feeder lines too; a long line is named by its first 80 bytes.
  t.command(command::Stop{});
  t.answer_all();
  t.take_writes();
  t.take_events();
  std::string sum = "G0 X[1";
  for (int i = 0; i < 300; ++i) sum += "+1";
  sum += "]";
  t.command(command::Macro{sum + "\nG0 X[1+1]", Object()});
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{sum + "\\n", "G0 X2\\n"}));
  EXPECT_EQ(only(t.take_events(), "ExpressionRefused"),
            (Lines{"ExpressionRefused feeder " + sum.substr(0, 80) + "|" +
                   std::string(cnc_gcode::expression::limits::describe(
                       cnc_gcode::expression::limits::Bound::tree_height))}));
}

}  // namespace
}  // namespace cnc_controller::testing
