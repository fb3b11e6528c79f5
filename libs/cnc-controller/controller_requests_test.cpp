// App requests that become feeder lines or direct writes: settings writes,
// intents, homing, spindle and laser; and the quiet tick.

#include <gtest/gtest.h>

#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::testing {
namespace {

// Each case gets its own transcript, so the state word in the single report before the request is
// what decides the outcome.
TEST(Requests, SettingsWritesAreRefusedWhileTheMachineMoves) {
  struct Case {
    const char* state;
    Lines writes;
    Lines settled;
  };
  const Case cases[] = {
      {"<Idle|WPos:0.000,0.000,0.000>", {"$110=500\\n"}, {"RequestSettled 9 ok"}},
      {"<Run|WPos:0.000,0.000,0.000>", {}, {"RequestSettled 9 The machine must be stopped to change its settings."}},
      {"<Jog|WPos:0.000,0.000,0.000>", {}, {"RequestSettled 9 The machine must be stopped to change its settings."}},
  };
  for (const Case& c : cases) {
    Transcript t;
    t.greet_idle();
    t.reply(c.state);
    t.take_events();
    t.command(command::WriteRawSettings{9, {{"$110", "500"}}});
    EXPECT_EQ(t.take_writes(), c.writes) << c.state;
    // The accepted write is settled as soon as it is written, before the controller has answered
    // it; the laser mode request below settles only on its answer.
    EXPECT_EQ(only(t.take_events(), "RequestSettled"), c.settled) << c.state;
    // A refused request wrote nothing, so there is no answer to give and no settings read to
    // expect.
    if (c.writes.empty()) continue;
    t.reply("ok");
    EXPECT_EQ(t.take_writes(), (Lines{"$$\\n"})) << c.state;  // the settings are read again
  }
}

TEST(Requests, LaserModeRereadsTheSettingsAfterItsAnswer) {
  Transcript t;
  t.greet_idle();
  t.command(command::SetLaserMode{4, true});
  EXPECT_EQ(t.take_writes(), (Lines{"$32=1\\n"}));
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), Lines{});
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"$$\\n"}));
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), (Lines{"RequestSettled 4 ok"}));
  // Answers are matched to lines in the order written. Without this ok, the error:3 below would
  // answer the pending $$ instead of $32=0.
  t.reply("ok");  // the settings read
  t.command(command::SetLaserMode{5, false});
  t.reply("error:3");
  // The refused write is not followed by another $$, as an accepted one is.
  EXPECT_EQ(t.take_writes(), (Lines{"$32=0\\n"}));
  Lines settled = only(t.take_events(), "RequestSettled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].starts_with("RequestSettled 5 error:3")) << settled[0];
}

TEST(Requests, HomingFollowsTheStatusReportsAndAnErrorEndsIt) {
  Transcript t;
  t.greet_idle();
  t.command(command::Intent{1, dialect::intent::Home{}});
  EXPECT_EQ(t.take_writes(), (Lines{"$H\\n"}));
  // The first flag is true while the machine homes. The second becomes true once the reports go
  // from Home to Idle, and an alarm makes it false again.
  EXPECT_EQ(t.take_events(), (Lines{"Notice homing", "Written client $H\\n", "HomingState true false"}));
  t.reply("<Home|MPos:0.000,0.000,0.000>");
  t.reply("<Idle|MPos:0.000,0.000,0.000>");
  EXPECT_EQ(only(t.take_events(), "HomingState"), (Lines{"HomingState false true"}));
  // Homing refused at once: the error ends the homing state.
  t.command(command::Intent{2, dialect::intent::Home{}});
  // Drops the events of the second homing's start, so that what follows comes from the error
  // alone.
  t.take_events();
  t.reply("error:5");
  EXPECT_EQ(only(t.take_events(), "HomingState"), (Lines{"HomingState false true"}));
  t.reply("ALARM:1");
  EXPECT_EQ(only(t.take_events(), "HomingState"), (Lines{"HomingState false false"}));
}

TEST(Requests, SpindleAndLaserLines) {
  struct Case {
    Command command;
    Lines writes;
  };
  // A negative spindle speed is written as 0. Laser power is a percentage of the maximum: 33.3333
  // % of 1000 gives S333.333. With a duration of 0, no dwell and no closing M5S0 follow.
  const Case cases[] = {
      {command::SpindleOn{12000}, {"M3S12000\\n"}},
      {command::SpindleOn{-5}, {"M3S0\\n"}},
      {command::SpindleOff{}, {"M5\\n"}},
      {command::LaserTest{33.3333, 0, 1000}, {"G1F1\\n", "M3S333.333\\n"}},
      {command::LaserTestOff{}, {"M5S0\\n"}},
  };
  for (const Case& c : cases) {
    Transcript t;
    t.greet_idle();
    t.command(c.command);
    Lines writes = t.take_writes();
    // Lines may wait for the answer to the one before, so writes are gathered after each ok. The
    // rounds beyond the last line check that nothing more comes out.
    for (int i = 0; i < 4; ++i) {
      t.reply("ok");
      for (auto& w : t.take_writes()) writes.push_back(w);
    }
    // The message takes the first expected write, so a case must expect at least one.
    EXPECT_EQ(writes, c.writes) << c.writes.front();
  }
  // A timed test still firing on an idle machine is ended by a reset.
  Transcript t;
  t.greet_idle();
  // 10 % of 1000 is S100, which the parser state below reports together with M3 while the test's 5
  // s dwell is still pending.
  t.command(command::LaserTest{10, 5000, 1000});
  t.replies({"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F1 S100]", "ok", "ok"});
  t.take_writes();
  t.command(command::LaserTestOff{});
  EXPECT_EQ(t.take_writes(), (Lines{"\\x18"}));
}

TEST(Requests, QuietMachineReportsNothingButPolls) {
  Transcript t;
  t.greet_idle();
  t.advance(250);
  t.replies({"<Idle|WPos:0.000,0.000,0.000|FS:0,0>", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"});
  t.advance(250);
  // The first reports may change the known state; their events are dropped so that the loop starts
  // from a settled machine.
  t.take_events(true);
  for (int i = 0; i < 8; ++i) {
    t.reply("<Idle|WPos:0.000,0.000,0.000|FS:0,0>");
    t.advance(250);
  }
  Lines events = t.take_events(true);
  std::erase_if(events, [](const std::string& e) {
    return e.starts_with("Written poll") || e.starts_with("Received");
  });
  EXPECT_EQ(events, Lines{});
  // The state word stays Idle; X going from 0 to 1 is enough to report a change.
  t.reply("<Idle|WPos:1.000,0.000,0.000|FS:0,0>");
  t.advance(250);
  EXPECT_EQ(only(t.take_events(true), "MachineChanged"), (Lines{"MachineChanged Idle"}));
}

TEST(Requests, UnloadForgetsTheProgram) {
  TempProgram program("G0 X1\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  t.take_events();
  t.command(command::Unload{});
  // Unloading a running program stops the run first, then forgets the program.
  EXPECT_EQ(t.take_events(),
            (Lines{"WorkflowChanged 0", "ProgramStopped", "ProgramUnloaded", "Notice gcode:unload"}));
  EXPECT_FALSE(t.c.sender.loaded());
  EXPECT_EQ(t.c.sender.status().size, 0u);
  // The lines written stay in the controller's buffer until it answers them;
  // their answers then count for nothing else.
  EXPECT_EQ(t.c.flow->in_flight(), 14u);
  // The 14 bytes are "G0 X1" and the closing "G4 P0.5" with their newlines, 6 + 8; the two answers
  // release both.
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.c.flow->in_flight(), 0u);
  EXPECT_EQ(t.take_events(), Lines{});
}

}  // namespace
}  // namespace cnc_controller::testing
