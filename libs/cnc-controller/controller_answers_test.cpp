// Answers settle the lines in the order they were written, whoever wrote
// them: the greeting's settings read, polls, raw writes, feeder and program
// lines share one queue, and a restart of the controller empties it.

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::testing {
namespace {

// The receive-buffer bytes of the lines the port carried and the peer has not
// answered yet, as the peer counts them.
struct PeerCount {
  std::deque<std::size_t> unanswered;
  void take(const Lines& writes) {
    for (const std::string& w : writes) {
      if (!w.ends_with("\\n")) continue;  // a realtime byte
      unanswered.push_back(w.size() - 1);  // "\\n" is shown as two characters
    }
  }
  void answered() { unanswered.pop_front(); }
  std::size_t bytes() const { return std::accumulate(unanswered.begin(), unanswered.end(), std::size_t{0}); }
};

std::string program_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += fmt::format("G1 X{} Y{} F1000\n", i, 2 * i);
  return text;
}

TEST(Answers, StartBeforeTheGreetingIsAnsweredCountsEveryLine) {
  TempProgram program(program_text(30));
  Transcript t;
  t.load("p.nc", program);
  PeerCount peer;
  // The first status report greets: "$$" and "$I" go out, then the parser poll.
  t.reply("<Idle|WPos:0.000,0.000,0.000>");
  t.command(command::Start{});
  Lines writes = t.take_writes(true);
  peer.take(writes);
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0], "$$\\n");
  EXPECT_EQ(t.c.flow->in_flight(), peer.bytes());
  EXPECT_LT(peer.bytes(), 120u);
  // Grbl answers the settings read first: its "ok" is not a program line's.
  t.replies({"$0=10", "$1=25", "ok"});
  peer.answered();
  t.replies({"[VER:1.1h.20190825:]", "ok"});
  peer.answered();
  EXPECT_EQ(t.c.sender.received, 0u);
  for (int i = 0; i < 200 && !peer.unanswered.empty(); ++i) {
    const bool poll = t.c.unanswered.front().parser_query;
    if (poll) t.reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    const std::uint64_t before = t.c.sender.received;
    t.reply("ok");
    peer.answered();
    EXPECT_EQ(t.c.sender.received, poll ? before : before + 1);
    peer.take(t.take_writes(true));
    ASSERT_EQ(t.c.flow->in_flight(), peer.bytes()) << i;
    ASSERT_LT(peer.bytes(), 120u) << i;
  }
  EXPECT_EQ(t.c.sender.received, 31u);  // every line and the final wait
  EXPECT_EQ(t.c.flow->in_flight(), 0u);
}

TEST(Answers, RawWriteAnsweredMidRunIsNotAProgramLine) {
  TempProgram program(program_text(20));
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  t.take_writes();
  const std::uint64_t first = t.c.sender.sent;  // as many as the buffer holds
  ASSERT_GT(first, 2u);
  // An app writes two lines, the second one's line feed coming later.
  t.command(command::Write{"G0 X\nG0 Y1"});
  t.command(command::Write{"\n"});
  EXPECT_EQ(t.c.unanswered.size(), first + 2);
  for (std::uint64_t i = 0; i < first; ++i) t.reply("ok");
  EXPECT_EQ(t.c.sender.received, first);
  t.take_events();
  // The raw line's refusal neither pauses the run nor counts a program line.
  t.reply("error:2");
  EXPECT_EQ(t.c.workflow, Workflow::Running);
  EXPECT_FALSE(t.c.sender.hold);
  EXPECT_EQ(t.c.sender.received, first);
  t.reply("ok");  // G0 Y1
  EXPECT_EQ(t.c.sender.received, first);
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, first + 1);
  EXPECT_EQ(only(t.take_events(), "Paused"), Lines{});
}

TEST(Answers, BannerMidRunForgetsEveryLineInFlight) {
  TempProgram program(program_text(20));
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  t.command(command::Lines{7, {"G4 P1"}});
  t.replies({"ok", "ok"});
  ASSERT_GT(t.c.unanswered.size(), 2u);
  t.take_events();
  t.take_writes();
  t.reply("Grbl 1.1h ['$' for help]");
  EXPECT_EQ(t.take_writes(), Lines{});
  EXPECT_TRUE(t.c.unanswered.empty());
  EXPECT_EQ(t.c.flow->in_flight(), 0u);
  // The machine lost its place and lines of the program: the run ends as
  // stopped, saying why, and the waiting request is answered.
  EXPECT_EQ(t.c.workflow, Workflow::Idle);
  const Lines events = t.take_events();
  EXPECT_EQ(only(events, "RequestSettled"), (Lines{"RequestSettled 7 The controller restarted."}));
  EXPECT_EQ(only(events, "WorkflowChanged"), (Lines{"WorkflowChanged 0"}));
  EXPECT_EQ(only(events, "ProgramStopped"), (Lines{"ProgramStopped The controller restarted."}));
  EXPECT_EQ(only(events, "RunProgress"), Lines{});
  // The two answered lines may have run: a later start from a line can
  // take up from there.
  EXPECT_EQ(t.c.sender.status().stopped_line, 1u);
  // A later, unrelated "ok" counts for nothing and sends nothing.
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, 0u);
  EXPECT_EQ(t.c.sender.sent, 0u);
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), Lines{});
  EXPECT_EQ(t.take_writes(), Lines{});
  // Lines written after the restart are answered as usual.
  t.command(command::Lines{8, {"G4 P0"}});
  EXPECT_EQ(t.take_writes(), (Lines{"G4 P0\\n"}));
  t.reply("ok");
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), (Lines{"RequestSettled 8 ok"}));
}

TEST(Answers, FeederLineWaitsForRoomBehindProgramLines) {
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  TempProgram program(long_line + "\n" + long_line + "\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes().size(), 2u);
  t.command(command::Pause{});
  t.take_writes();
  // 114 bytes in flight: a feeder line of 20 would overfill the buffer.
  t.command(command::Lines{3, {"G0 X1.000 Y2.000 Z3"}});
  EXPECT_EQ(t.take_writes(), Lines{});
  t.reply("ok");
  // The program's final wait was taken before the pause and goes first.
  EXPECT_EQ(t.take_writes(), (Lines{"G4 P0.5\\n", "G0 X1.000 Y2.000 Z3\\n"}));
  t.replies({"ok", "ok"});
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), Lines{});
  t.reply("ok");
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), (Lines{"RequestSettled 3 ok"}));
}

TEST(Answers, UnicodeBlankLinesAreNeitherQueuedNorProbed) {
  Transcript t;
  t.greet_idle();
  t.command(command::Lines{4, {"\xC2\xA0\nG0 X1\n\xE2\x80\x83"}});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 X1\\n"}));
  EXPECT_TRUE(t.c.feeder.queue.empty());
  t.reply("ok");
  EXPECT_EQ(only(t.take_events(), "RequestSettled"), (Lines{"RequestSettled 4 ok"}));
  t.command(command::Probe{5, {"\xC2\xA0", " \xE3\x80\x80"}});
  EXPECT_EQ(only(t.take_events(), "ProbeReports"), (Lines{"ProbeReports There is nothing to probe. 5 0"}));
  EXPECT_EQ(t.take_writes(), Lines{});
}

TEST(Answers, ProgramThatCannotBeReadNamesTheCause) {
  auto program = std::make_unique<TempProgram>("G0 X1\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", *program);
  const std::string path = program->path().string();
  program.reset();  // removed after it was loaded
  t.take_events();
  t.command(command::Start{});
  EXPECT_EQ(only(t.take_events(), "Paused"),
            (Lines{"Paused |Cannot read the program: Cannot open " + path +
                   ": No such file or directory (os error 2)|error"}));
}

// A peer that answers the oldest line it holds, as Grbl does, and checks
// after every answer that the host never put more in its buffer than the
// buffer holds (127 bytes unanswered on a 128-byte Grbl).
void answer_everything(Transcript& t, PeerCount& peer, Lines& written) {
  auto take = [&] {
    Lines writes = t.take_writes(true);
    peer.take(writes);
    written.insert(written.end(), writes.begin(), writes.end());
  };
  take();
  ASSERT_LE(peer.bytes(), 127u);
  for (int i = 0; i < 2000 && !peer.unanswered.empty(); ++i) {
    if (t.c.unanswered.front().parser_query) t.reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    t.reply("ok");
    peer.answered();
    take();
    ASSERT_EQ(t.c.flow->in_flight(), peer.bytes()) << i;
    ASSERT_LE(peer.bytes(), 127u) << i;
  }
  EXPECT_TRUE(peer.unanswered.empty());
}

TEST(Answers, RawWritesWaitForRoomInTheBuffer) {
  // Many short lines from an app while idle, as a pasted program.
  Transcript t;
  t.greet_idle();
  Lines expected;
  for (int i = 0; i < 300; ++i) {
    const std::string line = fmt::format("G1 X{} Y{} F500", i, i % 7);
    t.command(command::Write{line + "\n"});
    expected.push_back(line + "\\n");
  }
  PeerCount peer;
  Lines written;
  answer_everything(t, peer, written);
  std::erase_if(written, [](const std::string& w) { return w == "?" || w == "$G\\n"; });
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(t.c.raw_waiting.empty());
}

TEST(Answers, RawBlockMidRunGoesBeforeLaterProgramLinesAndRealtimeBytesGoAtOnce) {
  TempProgram program(program_text(40));
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.command(command::Start{});
  PeerCount peer;
  Lines written;
  auto take = [&] {
    Lines writes = t.take_writes(true);
    peer.take(writes);
    written.insert(written.end(), writes.begin(), writes.end());
    return writes;
  };
  take();
  ASSERT_GT(t.c.flow->in_flight() + 15, 120u) << "the program lines fill the buffer";
  // One write of a pasted block, its last line without its line feed yet.
  std::string block;
  for (int i = 0; i < 12; ++i) block += fmt::format("G0 Z{}.25 F300\n", i);
  t.command(command::Write{block + "G0 Z9"});
  // The buffer is full of program lines: nothing of the block goes yet, but
  // a feed hold goes at once.
  EXPECT_EQ(take(), Lines{});
  t.command(command::Write{"!"});
  EXPECT_EQ(take(), Lines{"!"});
  t.command(command::Write{"\n"});
  EXPECT_EQ(take(), Lines{});
  t.take_events();
  answer_everything(t, peer, written);
  // The block went whole and in order, before any program line sent after it.
  const auto first_raw = std::find(written.begin(), written.end(), "G0 Z0.25 F300\\n");
  ASSERT_NE(first_raw, written.end());
  Lines tail(first_raw, written.end());
  std::erase_if(tail, [](const std::string& w) { return w == "?" || w == "$G\\n"; });
  ASSERT_GE(tail.size(), 14u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(tail[i], fmt::format("G0 Z{}.25 F300\\n", i));
  EXPECT_EQ(tail[12], "G0 Z9\\n");
  EXPECT_TRUE(tail[13].starts_with("G1 X")) << tail[13];
  // The raw lines neither counted for the program nor paused it.
  EXPECT_EQ(t.c.sender.received, 41u);
  EXPECT_EQ(only(t.take_events(), "Paused"), Lines{});
}

TEST(Answers, ResetDropsTheRawBytesStillWaiting) {
  const std::string long_line = "G1 X100.000000 Y200.000000 Z-3.000000 F1500.00000 S12000";
  for (const std::string reset : {"raw", "command"}) {
    Transcript t;
    t.greet_idle();
    t.command(command::Write{long_line + "\n" + long_line + "\n" + long_line + "\n"});
    EXPECT_EQ(t.take_writes(), (Lines{long_line + "\\n", long_line + "\\n"})) << reset;
    if (reset == "raw") t.command(command::Write{"\x18"});
    else t.command(command::Reset{});
    EXPECT_EQ(t.take_writes(), Lines{"\\x18"}) << reset;
    EXPECT_TRUE(t.c.raw_waiting.empty()) << reset;
    t.replies({"ok", "ok"});
    EXPECT_EQ(t.take_writes(), Lines{}) << reset;
  }
}

TEST(Answers, RawLineTooLongForTheBudgetGoesAloneOnceNothingWaits) {
  const std::string long_line = "G1 X" + std::string(140, '1');
  Transcript t;
  t.greet_idle();
  // A line begun by one write and ended, too long for the budget, by the next.
  t.command(command::Write{"G0 "});
  t.command(command::Write{long_line + "\n"});
  t.command(command::Write{"G0 Y1\n"});
  EXPECT_EQ(t.take_writes(), (Lines{"G0 ", long_line + "\\n"}));
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (Lines{"G0 Y1\\n"}));
}

}  // namespace
}  // namespace cnc_controller::testing
