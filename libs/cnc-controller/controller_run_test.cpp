// The run lifecycle as transcripts: commands, replies and time in; the
// bytes on the port and the events out.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::testing {
namespace {

Lines without_progress(Lines events) {
  std::erase_if(events, [](const std::string& e) {
    return e.starts_with("RunProgress") || e.starts_with("Written");
  });
  return events;
}

TEST(Run, StartWritesTheFirstLinesAndStartAgainOnlyResetsTheFeeder) {
  TempProgram program("G0 X1\nG0 X2\n");
  Transcript t;
  t.greet_idle();
  t.load("two.nc", program);
  EXPECT_EQ(t.take_events(), (Lines{"ProgramLoaded 3 two.nc", "Notice gcode:load", "SingleBlock false"}));
  t.command(command::Start{});
  EXPECT_EQ(t.take_events(), (Lines{"Notice gcode:start", "WorkflowChanged 1", "RunProgress - 0/3",
                                    "Written sender G0 X1\\n", "Written sender G0 X2\\n",
                                    "Written sender G4 P0.5\\n"}));
  t.take_writes();
  t.c.feeder.queue.push_back({requester::None{}, "G0 Y1", 99, false});
  t.command(command::Start{});
  EXPECT_EQ(t.take_events(), (Lines{"Notice gcode:start"}));
  EXPECT_TRUE(t.c.feeder.queue.empty());
  EXPECT_EQ(t.take_writes(), Lines{});
}

TEST(Run, ForcedStopResetsOnlyAMachineStillHolding) {
  struct Case {
    const char* before;  // state when the stop arrives
    const char* after;   // state 500 ms later
    Lines writes;
  };
  const Case cases[] = {
      {"<Run|WPos:1.000,0.000,0.000>", "<Hold:0|WPos:1.000,0.000,0.000>", {"!", "\\x18"}},
      {"<Run|WPos:1.000,0.000,0.000>", "<Idle|WPos:1.000,0.000,0.000>", {"!"}},
      {"<Idle|WPos:1.000,0.000,0.000>", "<Idle|WPos:1.000,0.000,0.000>", {}},
  };
  for (const Case& c : cases) {
    TempProgram program("G0 X1\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    t.reply(c.before);
    t.take_writes();
    t.command(command::Stop{true});
    t.advance(250);
    t.reply(c.after);
    t.advance(249);
    Lines early = t.take_writes();
    t.advance(1);
    Lines late = t.take_writes();
    early.insert(early.end(), late.begin(), late.end());
    EXPECT_EQ(early, c.writes) << c.before << " then " << c.after;
    EXPECT_EQ(t.c.workflow, Workflow::Idle);
  }
}

TEST(Run, ProgramEndWaitsForAnIdleStillMachine) {
  TempProgram program("G0 X1\n");
  Transcript t;
  t.greet_idle();
  t.load("end.nc", program);
  t.command(command::Start{});
  t.replies({"ok", "ok"});
  t.take_events();
  // Still moving: each changed position starts the wait again.
  for (int i = 1; i <= 6; ++i) {
    t.reply(fmt::format("<Idle|WPos:{}.000,0.000,0.000>", i));
    t.advance(250);
  }
  EXPECT_EQ(without_progress(t.take_events()), Lines{});
  t.advance(250);
  t.advance(250);
  EXPECT_EQ(without_progress(t.take_events()), Lines{});
  t.advance(250);
  EXPECT_EQ(without_progress(t.take_events()),
            (Lines{"ProgramFinished end.nc", "Notice gcode:stop", "WorkflowChanged 0", "ProgramStopped",
                   "SingleBlock false"}));
}

// With every line answered, a machine that stands still ends the run: idle,
// or in check mode, where the controller parses the program without moving
// and never reports idle. A machine still at work or holding does not.
TEST(Run, ProgramEndFollowsTheStateWordOfAStillMachine) {
  struct Case {
    const char* state;
    bool finishes;
  };
  const Case cases[] = {{"Idle", true}, {"Check", true}, {"Run", false}, {"Hold:0", false}, {"Jog", false}};
  for (const Case& c : cases) {
    TempProgram program("G0 X1\nG0 X2\n");
    Transcript t;
    t.reply(fmt::format("<{}|WPos:0.000,0.000,0.000|FS:0,0>", c.state));
    t.answer_all();
    t.load("check.nc", program);
    t.command(command::Start{});
    t.answer_all();
    t.take_events();
    for (int i = 0; i < 12; ++i) {
      t.reply(fmt::format("<{}|WPos:0.000,0.000,0.000|FS:0,0>", c.state));
      t.advance(250);
    }
    const Lines ended = only(t.take_events(), "ProgramFinished");
    EXPECT_EQ(ended, c.finishes ? Lines{"ProgramFinished check.nc"} : Lines{}) << c.state;
    EXPECT_EQ(t.c.workflow, c.finishes ? Workflow::Idle : Workflow::Running) << c.state;
  }
}

// A soft reset ends a run the same way whether it comes as the reset command
// or as the app's own reset byte: the run is stopped by the reset, not by the
// alarm the controller reports for it afterwards.
TEST(Run, AResetByteEndsTheRunAsTheResetCommandDoes) {
  struct Case {
    const char* name;
    Command reset;
  };
  const Case cases[] = {
      {"reset command", command::Reset{}},
      {"reset byte", command::Write{"\x18"}},
      {"reset realtime", command::Realtime{3, 0}},
  };
  for (const Case& c : cases) {
    TempProgram program("G1 X10 F100\nG1 X20\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    t.reply("<Run|WPos:1.000,0.000,0.000|FS:100,0>");
    t.take_events();
    t.take_writes();
    t.command(c.reset);
    EXPECT_EQ(t.take_writes(), Lines{"\\x18"}) << c.name;
    t.replies({"ALARM:3", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"});
    Lines ends;
    for (const std::string& e : t.take_events())
      if (e.starts_with("WorkflowChanged") || e.starts_with("ProgramStopped") || e.starts_with("RunAlarm"))
        ends.push_back(e);
    EXPECT_EQ(ends, (Lines{"WorkflowChanged 0", "ProgramStopped"})) << c.name;
    EXPECT_EQ(t.c.workflow, Workflow::Idle) << c.name;
  }
}

// A controller that stops answering altogether (its process died, the link
// still open) is told once the second status poll in a row goes unanswered
// while lines wait for their answers; a controller that answers its polls
// but takes its time with a long move, or an idle one with nothing written,
// is not. Any reply ends the episode, and the next one is told again.
TEST(Run, AControllerThatStopsAnsweringIsToldOncePerEpisode) {
  struct Case {
    const char* name;
    bool run;             // a program is running, its lines unanswered
    bool answers_polls;   // status reports keep coming
    int told;
  };
  const Case cases[] = {
      {"silent during a run", true, false, 1},
      {"slow move, polls answered", true, true, 0},
      {"silent while idle with nothing written", false, false, 0},
  };
  for (const Case& c : cases) {
    TempProgram program("G1 X100 F10\nG1 X0\n");
    Transcript t;
    t.greet_idle();
    if (c.run) {
      t.load("p.nc", program);
      t.command(command::Start{});
    }
    t.take_events();
    int told = 0;
    for (int i = 0; i < 30 * 4; ++i) {
      if (c.answers_polls && i % 4 == 0) t.reply(c.run ? "<Run|WPos:1.000,0.000,0.000>" : "<Idle|WPos:0.000,0.000,0.000>");
      t.advance(250);
      told += static_cast<int>(only(t.take_events(), "NotAnswering").size());
    }
    EXPECT_EQ(told, c.told) << c.name;
    if (!c.told) continue;
    // A reply ends the episode; silence again is a new one.
    t.reply("<Run|WPos:1.000,0.000,0.000>");
    for (int i = 0; i < 30 * 4; ++i) {
      t.advance(250);
      told += static_cast<int>(only(t.take_events(), "NotAnswering").size());
    }
    EXPECT_EQ(told, 2) << c.name;
  }
}

// The controller's first answer is answered with questions: its settings,
// and what it is when no banner said so. Their answers are what a start
// waits for; a controller that does not give them within the bound is told
// as overdue, once, and is still taken when it answers later.
TEST(Run, TheGreetingIsAnsweredOnceItsQuestionsAre) {
  struct Case {
    const char* name;
    std::vector<const char*> first;  // the controller's first lines
    Lines asked;
  };
  const Case cases[] = {
      {"running before the port opened", {"<Idle|WPos:0.000,0.000,0.000>"}, {"$$\\n", "$I\\n"}},
      {"banner", {"Grbl 1.1h ['$' for help]", "<Idle|WPos:0.000,0.000,0.000>"}, {"$$\\n"}},
  };
  for (const Case& c : cases) {
    Transcript t;
    for (const char* l : c.first) t.reply(l);
    EXPECT_EQ(t.take_writes(), c.asked) << c.name;
    t.take_events();
    EXPECT_FALSE(t.c.greeting_answered) << c.name;
    for (std::size_t i = 0; i + 1 < c.asked.size(); ++i) t.reply("ok");
    EXPECT_FALSE(t.c.greeting_answered) << c.name;
    t.reply("ok");
    EXPECT_TRUE(t.c.greeting_answered) << c.name;
    EXPECT_EQ(only(t.take_events(), "Greeting"), Lines{"GreetingAnswered"}) << c.name;
    t.advance(20000);
    EXPECT_EQ(only(t.take_events(), "Greeting"), Lines{}) << c.name;
  }

  // Silent, then late.
  Transcript t;
  Lines told;
  for (int i = 0; i < 15 * 4; ++i) {
    t.advance(250);
    for (const std::string& e : only(t.take_events(), "Greeting")) told.push_back(e);
  }
  EXPECT_EQ(told, Lines{"GreetingOverdue"});
  t.reply("<Idle|WPos:0.000,0.000,0.000>");
  t.replies({"ok", "ok"});
  EXPECT_EQ(only(t.take_events(), "Greeting"), Lines{"GreetingAnswered"});

  // A restart throws the questions away unanswered: they are asked again.
  Transcript r;
  r.reply("<Idle|WPos:0.000,0.000,0.000>");
  r.take_writes();
  r.reply("Grbl 1.1h ['$' for help]");
  EXPECT_EQ(r.take_writes(), (Lines{"$$\\n"}));
  EXPECT_FALSE(r.c.greeting_answered);
  r.reply("ok");
  EXPECT_TRUE(r.c.greeting_answered);
}

TEST(Run, ErrorPausesTheRunAndResumeGoesOnAfterTheFailedLine) {
  TempProgram program("G0 X1\nG5 X2\nG0 X3\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  t.take_events();
  t.take_writes();
  t.reply("ok");
  t.reply("error:20");
  EXPECT_EQ(without_progress(t.take_events()),
            (Lines{"ErrorReport 12 Unsupported command", "WorkflowChanged 2",
                   "Paused |error:20 (Unsupported command)|error"}));
  EXPECT_EQ(t.c.sender.received, 2u);
  EXPECT_EQ(t.c.flow->in_flight(), std::string("G0 X3\n").size() + std::string("G4 P0.5\n").size());
  t.replies({"ok", "ok"});
  EXPECT_EQ(t.c.sender.received, 4u);
  t.command(command::Resume{});
  EXPECT_EQ(t.take_writes(), (Lines{"~"}));
  EXPECT_EQ(t.c.workflow, Workflow::Running);
  EXPECT_FALSE(t.c.sender.hold);
}

// The run pauses when the sender writes the M0, while the machine still works
// off the moves before it; the machine holds only when it gets there. A
// resume asked for in between waits for that hold, then goes out; one asked
// for once the machine holds goes out at once.
TEST(Run, AResumeBeforeTheMachineHoldsAtAnM0WaitsForTheHold) {
  struct Case {
    const char* what;
    Lines before_resume;  // the machine's replies before the resume
    Lines to_hold;        // then, until the resume goes out
    bool waits;           // the resume waits for `to_hold`
  };
  const Case cases[] = {
      // The simulator answers the M0 as it holds, before it reports the hold.
      {"answered, then the hold reported", {"ok"}, {"ok", "<Hold:0|WPos:1.000,0.000,0.000>"}, true},
      // Grbl holds first and answers the M0 only once it is resumed.
      {"the hold reported, unanswered", {"ok"}, {"<Hold:0|WPos:1.000,0.000,0.000>"}, true},
      // A machine that goes past the pause without holding.
      {"answered and idle", {"ok"}, {"ok", "<Idle|WPos:1.000,0.000,0.000>"}, true},
      {"resumed once held", {"ok", "<Hold:0|WPos:1.000,0.000,0.000>"}, {}, false},
  };
  for (const Case& c : cases) {
    TempProgram program("G1 X1 F100\nM0\nG1 X2\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    EXPECT_EQ(t.c.workflow, Workflow::Paused) << c.what;
    EXPECT_EQ(only(t.take_events(), "ProgramPause"), Lines{"ProgramPause M0|M0"}) << c.what;
    t.take_writes();
    t.reply("<Run|WPos:0.500,0.000,0.000>");
    for (const auto& line : c.before_resume) t.reply(line);
    t.command(command::Resume{});
    if (c.waits) {
      EXPECT_EQ(t.take_writes(), Lines{}) << c.what;
      EXPECT_EQ(t.c.workflow, Workflow::Paused) << c.what;
      // Still moving towards the pause: the resume keeps waiting.
      t.reply("<Run|WPos:0.900,0.000,0.000>");
      EXPECT_EQ(t.take_writes(), Lines{}) << c.what;
      for (const auto& line : c.to_hold) t.reply(line);
    }
    EXPECT_EQ(t.take_writes(), (Lines{"~", "G1 X2\\n", "G4 P0.5\\n"})) << c.what;
    EXPECT_EQ(t.c.workflow, Workflow::Running) << c.what;
    EXPECT_EQ(only(t.take_events(), "WorkflowChanged"), Lines{"WorkflowChanged 1"}) << c.what;
  }
}

// A resume that waits for the hold is dropped by whatever the app asks for
// next that holds or ends the run.
TEST(Run, APauseOrAStopDropsAResumeThatWaitsForTheHold) {
  const std::vector<Command> after = {command::Pause{}, command::FeedHold{}, command::Stop{false}};
  for (const Command& next : after) {
    TempProgram program("G1 X1 F100\nM0\nG1 X2\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    t.replies({"ok", "<Run|WPos:0.500,0.000,0.000>"});
    t.command(command::Resume{});
    t.command(next);
    t.take_writes();
    t.replies({"ok", "<Hold:0|WPos:1.000,0.000,0.000>"});
    EXPECT_EQ(t.take_writes(), Lines{}) << next.index();
    EXPECT_NE(t.c.workflow, Workflow::Running) << next.index();
  }
}

TEST(Run, StartFromALineSendsThePreambleFirstAndReportsCountsFromThatLine) {
  std::string text;
  for (int i = 1; i <= 150; ++i) text += fmt::format("G1 X{}\n", i);
  TempProgram program(text);
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.take_events();
  t.command(command::StartFrom{7, 120, {"G21", "  ", "G90", "M3 S1000"}});
  EXPECT_EQ(t.take_events(true), (Lines{"SenderChanged 0/0/151", "RequestSettled 7 ok"}));
  t.command(command::StartFrom{8, 152, {}});
  EXPECT_EQ(t.take_events(), (Lines{"RequestSettled 8 No line 152 to start from in the loaded program"}));
  t.command(command::Start{});
  Lines writes = t.take_writes();
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(Lines(writes.begin(), writes.begin() + 5),
            (Lines{"G21\\n", "G90\\n", "M3 S1000\\n", "G1 X120\\n", "G1 X121\\n"}));
  // Counts stay at 119 while the preamble is answered, then follow the program.
  auto report = [&] { return t.c.sender.status(); };
  EXPECT_EQ(report().sent, 119u + writes.size() - 3);
  EXPECT_EQ(report().received, 119u);
  EXPECT_EQ(report().start_line, 120u);
  t.replies({"ok", "ok", "ok"});
  EXPECT_EQ(report().received, 119u);
  t.reply("ok");
  EXPECT_EQ(report().received, 120u);
  EXPECT_EQ(report().total, 151u);
}

TEST(Run, StartFromTheTopWithAPreambleSendsItFirstAndEndsAfterTheLastProgramLine) {
  TempProgram program("G1 X1 F100\nG1 X2\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.take_events();
  t.command(command::StartFrom{4, 1, {"G0 G54 G17 G21 G90 G94"}});
  EXPECT_EQ(t.take_events(true), (Lines{"SenderChanged 0/0/3", "RequestSettled 4 ok"}));
  t.command(command::Start{});
  const Lines writes = t.take_writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(Lines(writes.begin(), writes.begin() + 2), (Lines{"G0 G54 G17 G21 G90 G94\\n", "G1 X1 F100\\n"}));
  auto report = [&] { return t.c.sender.status(); };
  EXPECT_EQ(report().start_line, 1u);
  t.reply("ok");
  EXPECT_EQ(report().received, 0u);  // the preamble is not a program line
  t.replies({"ok", "ok", "ok"});
  EXPECT_EQ(report().received, 3u);
  EXPECT_EQ(report().total, 3u);
  EXPECT_NE(t.c.program_done_at, std::nullopt);
  // A start from the top without a preamble stays a plain start.
  Transcript plain;
  plain.greet_idle();
  plain.load("p.nc", program);
  plain.command(command::StartFrom{5, 1, {" "}});
  plain.command(command::Start{});
  const Lines direct = plain.take_writes();
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct.front(), "G1 X1 F100\\n");
}

TEST(Run, OkAfterParserStateAnswersThePollOnly) {
  TempProgram program("G0 X1\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.advance(600);  // the parser-state poll goes out before the program
  ASSERT_EQ(t.take_writes(true), (Lines{"$G\\n"}));
  t.command(command::Start{});
  t.reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, 0u);
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, 1u);
}

TEST(Run, SingleBlockPausesAfterEachLineAndAnswersStillCountAsProgramLines) {
  TempProgram program("G0 X1\n(only a comment)\nG0 X2\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::SingleBlock{true});
  t.command(command::Lines{5, {"G0 Y9"}});
  t.reply("ok");
  t.take_writes();
  t.take_events();
  t.command(command::Start{});
  t.take_events();
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n"}));
  EXPECT_EQ(t.c.workflow, Workflow::Paused);
  t.command(command::Lines{6, {"G0 Y1"}});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 Y1\\n"}));
  t.reply("ok");  // answers the program line
  EXPECT_EQ(t.c.sender.received, 1u);
  EXPECT_EQ(without_progress(t.take_events()), Lines{});
  t.reply("ok");  // now the feeder line
  EXPECT_EQ(without_progress(t.take_events()), (Lines{"RequestSettled 6 ok"}));
  t.command(command::Resume{});
  // The comment line is sent as nothing and does not pause.
  EXPECT_EQ(t.take_writes(), (Lines{"~", "G0 X2\\n"}));
  EXPECT_EQ(t.c.workflow, Workflow::Paused);
}

TEST(Run, PollsBeforeAndAfterTheFirstAnswer) {
  Transcript t;
  t.advance(250);  // arms the first poll
  t.advance(1750);
  EXPECT_EQ(t.take_writes(true), Lines{});
  t.advance(250);
  EXPECT_EQ(t.take_writes(true), (Lines{"?"}));
  t.reply("<Idle|WPos:0.000,0.000,0.000>");
  EXPECT_EQ(t.take_writes(true), (Lines{"$$\\n", "$I\\n"}));
  t.advance(250);
  EXPECT_EQ(t.take_writes(true), (Lines{"?", "$G\\n"}));
  t.advance(250);  // the status poll is outstanding, the parser poll too
  EXPECT_EQ(t.take_writes(true), Lines{});
  // The settings read and the build information are answered first, then
  // the parser-state poll.
  t.replies({"<Idle|WPos:0.000,0.000,0.000>", "ok", "[VER:1.1h.20190825:]", "ok",
             "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"});
  t.advance(250);
  EXPECT_EQ(t.take_writes(true), (Lines{"?", "$G\\n"}));
  t.advance(5000);  // no answer for 5 s: the status poll goes out again
  EXPECT_EQ(t.take_writes(true), (Lines{"?"}));
}

TEST(Run, ResetAndUnlockUnlocksOnlyOnAnEarlyBanner) {
  for (std::int64_t delay : {1000, 5000}) {
    Transcript t;
    t.greet_idle();
    t.take_writes();
    t.command(command::ResetAndUnlock{});
    EXPECT_EQ(t.take_writes(), (Lines{"\\x18"}));
    t.now += delay;
    t.reply("Grbl 1.1h ['$' for help]");
    EXPECT_EQ(t.take_writes(), delay < 5000 ? Lines{"$X\\n"} : Lines{}) << delay;
  }
}

TEST(Run, JogCancelResetsAMachineStillJogging) {
  for (const char* state : {"<Jog|WPos:0.000,0.000,0.000>", "<Idle|WPos:0.000,0.000,0.000>"}) {
    Transcript t;
    t.greet_idle();
    t.command(command::JogStart{{{"X", 1}, {"Y", -1}}, 500, false});
    EXPECT_EQ(t.take_writes(), (Lines{"$J=G21 G91 X9999.0000 Y-9999.0000 F500.000\\n"}));
    t.command(command::JogCancel{});
    t.reply(state);
    t.advance(799);
    EXPECT_EQ(t.take_writes(), (Lines{"\\x85"}));
    t.advance(1);
    EXPECT_EQ(t.take_writes(), std::string(state).starts_with("<Jog") ? Lines{"\\x18"} : Lines{}) << state;
  }
}

TEST(Run, LaserTestAndProbingRequests) {
  Transcript t;
  t.greet_idle();
  t.command(command::LaserTest{50, 2000, 1000});
  t.replies({"ok", "ok", "ok", "ok"});
  EXPECT_EQ(t.take_writes(), (Lines{"G1F1\\n", "M3S500\\n", "G4P2\\n", "M5S0\\n"}));
  t.take_events();

  t.command(command::Probe{3, {"  ", ""}});
  EXPECT_EQ(t.take_events(), (Lines{"ProbeReports There is nothing to probe. 3 0"}));
  EXPECT_EQ(t.take_writes(), Lines{});
  t.command(command::Probe{4, {"G38.2 Z-10 F50", "G0 Z5"}});
  t.command(command::Probe{5, {"G38.2 Z-10 F50"}});
  EXPECT_EQ(without_progress(t.take_events()),
            (Lines{"ProbeReports A probing sequence is already running. 5 0"}));
  t.reply("[PRB:1.000,2.000,-3.500:1]");
  t.reply("ok");
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G38.2 Z-10 F50\\n", "G0 Z5\\n"}));
  auto events = t.take_raw_events();
  const event::ProbeReports* reports = nullptr;
  for (const Event& e : events) {
    if (auto* r = std::get_if<event::ProbeReports>(&e)) reports = r;
  }
  ASSERT_NE(reports, nullptr);
  EXPECT_FALSE(reports->error);
  EXPECT_EQ(reports->request, RequestId(4));
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].z, -3.5);
  EXPECT_TRUE(reports->reports[0].success);
}

TEST(Run, ACommandThatEmptiesTheFeederEndsAProbingRunWhoseLastLineItDropped) {
  struct Case {
    const char* what;
    std::function<void(Transcript&)> empty;
  };
  TempProgram program("G0 X1\n");
  const Case cases[] = {
      {"a jog cancel", [](Transcript& t) { t.command(command::JogCancel{}); }},
      {"a start", [&program](Transcript& t) {
         t.load("p.nc", program);
         t.command(command::Start{});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transcript t;
    t.greet_idle();
    // A probing line that fills the receive buffer: the retract waits in the
    // feeder until it is answered.
    const std::string probe = "G38.2 Z-10." + std::string(100, '0') + " F50";
    t.command(command::Probe{4, {probe, "G0 Z5"}});
    EXPECT_EQ(t.take_writes(), (Lines{probe + "\\n"}));
    t.take_events();
    c.empty(t);
    Lines events = t.take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "ProbeReports Stopped. 4 0"), 1)
        << ::testing::PrintToString(events);
    t.reply("[PRB:1.000,2.000,-3.500:1]");
    t.reply("ok");
    events = t.take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("ProbeReports"); }), 0)
        << ::testing::PrintToString(events);
    // The next probing is not held up by the one that ended.
    t.command(command::Stop{false});
    t.take_events();
    t.take_writes();
    t.command(command::Probe{5, {"G38.2 Z-10 F50"}});
    EXPECT_EQ(t.take_writes(), (Lines{"G38.2 Z-10 F50\\n"}));
    events = t.take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("ProbeReports"); }), 0)
        << ::testing::PrintToString(events);
  }
  // A probing run whose last line is on its way is answered by it.
  Transcript t;
  t.greet_idle();
  t.command(command::Probe{6, {"G38.2 Z-10 F50"}});
  t.take_events();
  t.command(command::JogCancel{});
  Lines events = t.take_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("ProbeReports"); }), 0)
      << ::testing::PrintToString(events);
  t.reply("[PRB:1.000,2.000,-3.500:1]");
  t.reply("ok");
  events = t.take_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "ProbeReports - 6 1"), 1) << ::testing::PrintToString(events);
}

TEST(Run, AlarmEndsAProbingRunAndRaisesRunAlarmDuringARun) {
  Transcript t;
  t.greet_idle();
  t.command(command::Probe{4, {"G38.2 Z-10 F50"}});
  t.take_events();
  t.reply("ALARM:4");
  Lines events = t.take_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "ProbeReports ALARM:4 (Probe fail) 4 0"), events.end())
      << ::testing::PrintToString(events);

  TempProgram program("G0 X1\n");
  t.load("p.nc", program);
  t.command(command::Start{});
  t.take_events();
  t.reply("ALARM:1");
  events = t.take_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "RunAlarm Hard limit"), events.end())
      << ::testing::PrintToString(events);
}

TEST(Run, AnAlarmEndsTheRunWithoutWritingMore) {
  struct Case {
    const char* reply;
    const char* stopped;
  };
  const Case cases[] = {
      {"ALARM:1", "ProgramStopped The controller raised an alarm."},
  };
  for (const Case& c : cases) {
    TempProgram program("G0 X1\nG0 X2\nG0 X3\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    t.command(command::Start{});
    t.take_events();
    t.take_writes();
    t.reply(c.reply);
    Lines events = t.take_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "WorkflowChanged 0"), events.end())
        << c.reply << ::testing::PrintToString(events);
    EXPECT_NE(std::find(events.begin(), events.end(), c.stopped), events.end())
        << c.reply << ::testing::PrintToString(events);
    EXPECT_EQ(t.c.workflow, Workflow::Idle);
    // Nothing of the program follows.
    for (const auto& w : t.take_writes()) EXPECT_FALSE(w.starts_with("G0")) << c.reply << " wrote " << w;
    t.reply("ok");
    for (const auto& w : t.take_writes()) EXPECT_FALSE(w.starts_with("G0")) << c.reply << " wrote " << w;
  }
}

// An alarm throws away the lines the controller received and had not
// answered. However many of them the controller still answers (none, as the
// simulator; the line that raised the alarm; or every one of them), the
// unlock and the next run are answered line for line, and the next run ends.
TEST(Run, AfterAnAlarmTheNextRunGetsItsOwnAnswersAndEnds) {
  const std::vector<Lines> late_answers = {
      {},
      {"ok"},
      {"ok", "error:9", "error:9"},
  };
  for (const Lines& late : late_answers) {
    const std::string what = ::testing::PrintToString(late);
    TempProgram probe("G21\nG38.4 Z-1 F100\nG1 X-10\n");
    TempProgram next("G0 X1\n");
    Transcript t;
    t.greet_idle();
    t.load("probe.nc", probe);
    t.command(command::Start{});
    t.reply("ok");
    t.reply("<Run|WPos:0.000,0.000,-0.500>");
    t.reply("ALARM:5");
    for (const auto& line : late) t.reply(line);
    EXPECT_EQ(t.c.workflow, Workflow::Idle) << what;
    EXPECT_TRUE(t.c.unanswered.empty()) << what;
    t.reply("<Alarm|WPos:0.000,0.000,-1.000>");
    t.take_events();
    t.take_writes();

    t.command(command::Intent{std::nullopt, dialect::intent::Unlock{}});
    EXPECT_EQ(t.take_writes(), Lines{"$X\\n"}) << what;
    t.replies({"[MSG:Caution: Unlocked]", "ok"});
    t.reply("<Idle|WPos:0.000,0.000,-1.000>");

    t.load("next.nc", next);
    t.command(command::Start{});
    // The peer answers the two lines of the run (its own line and the
    // sender's closing wait), and nothing else.
    t.answer_lines(2);
    EXPECT_EQ(t.c.sender.received, 2u) << what;
    t.take_events();
    t.reply("<Idle|WPos:1.000,0.000,-1.000>");
    for (int i = 0; i < 4; ++i) t.advance(250);
    EXPECT_EQ(only(without_progress(t.take_events()), "Program"),
              (Lines{"ProgramFinished next.nc", "ProgramStopped"}))
        << what;
  }
}

// Whoever waits for the answer of a feeder line that an alarm threw away is
// answered with the alarm.
TEST(Run, AnAlarmAnswersTheFeederLinesItThrewAway) {
  Transcript t;
  t.greet_idle();
  t.command(command::Lines{7, {"G0 X-900"}});
  EXPECT_EQ(t.take_writes(), Lines{"G0 X-900\\n"});
  t.take_events();
  t.reply("ALARM:2");
  Lines settled = only(t.take_events(), "RequestSettled");
  EXPECT_EQ(settled, Lines{"RequestSettled 7 ALARM:2 (Soft limit)"});
  // The controller's own "ok" to the line that raised it is an answer to
  // nothing written that is still unanswered: it settles nothing again.
  t.reply("ok");
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), Lines{});
}

TEST(Run, ReadSettingsWhileMovingWritesNothing) {
  Transcript t;
  t.greet_idle();
  t.take_writes();
  t.reply("<Run|WPos:0.000,0.000,0.000>");
  t.command(command::ReadSettings{});
  EXPECT_EQ(t.take_writes(), Lines{});
  t.reply("<Idle|WPos:0.000,0.000,0.000>");
  t.command(command::ReadSettings{});
  EXPECT_EQ(t.take_writes(), (Lines{"$$\\n"}));
}

TEST(Run, UnreadableProgramPausesWithTheError) {
  auto program = std::make_unique<TempProgram>("G0 X1\nG0 X2\nG0 X3\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", *program);
  std::filesystem::resize_file(program->path(), 6);  // changed since it was loaded
  t.take_events();
  t.command(command::Start{});
  t.take_events();
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n", "G4 P0.5\\n"}));
  // The wait line is the second line now; the third is missing.
  t.replies({"ok", "ok"});
  Lines events = without_progress(t.take_events());
  EXPECT_EQ(events, (Lines{"WorkflowChanged 2",
                           "Paused |Cannot read the program: the program is shorter than loaded|error"}));
}

TEST(Run, LoadOfAMissingFileFails) {
  Transcript t;
  auto missing = std::make_shared<program::FileSource>("/nonexistent/dir/p.nc");
  t.command(command::Load{"p.nc", {}, missing});
  Lines events = t.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "LoadFailed p.nc: Cannot open /nonexistent/dir/p.nc: No such file or directory (os error 2)");
  EXPECT_FALSE(t.c.sender.loaded());
}

}  // namespace
}  // namespace cnc_controller::testing
