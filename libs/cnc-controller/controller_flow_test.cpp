// Program streaming under character counting, checked from the peer's side:
// every byte the controller puts on the port is counted against the answers
// the peer has given.

#include <deque>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::testing {
namespace {

std::size_t budget_of(const Controller& c) {
  return dynamic_cast<const flow::CharacterCounting&>(*c.flow).budget();
}

// A peer that keeps the lines it received and answers the oldest ones.
struct Peer {
  std::deque<std::size_t> unanswered;
  std::vector<std::string> lines;
  std::size_t most_in_flight = 0;

  void take(Transcript& t) {
    // Polls included: the peer answers every line in the order written.
    for (const std::string& w : t.take_writes(true)) {
      if (w.size() < 2 || w.substr(w.size() - 2) != "\\n") continue;  // not a line
      std::string line = w.substr(0, w.size() - 2);
      unanswered.push_back(line.size() + 1);
      if (line != "$G" && line != "$$" && line != "$I") lines.push_back(line);  // polls and the greeting
    }
    std::size_t sum = std::accumulate(unanswered.begin(), unanswered.end(), std::size_t{0});
    most_in_flight = std::max(most_in_flight, sum);
  }
  void answer(Transcript& t, std::size_t count) {
    for (std::size_t i = 0; i < count && !unanswered.empty(); ++i) {
      unanswered.pop_front();
      t.reply("ok");
      take(t);
    }
  }
};

// Drops the progress reports that every tick may repeat.
std::vector<std::string> lifecycle(std::vector<std::string> events) {
  std::erase_if(events, [](const std::string& e) { return e.starts_with("RunProgress"); });
  return events;
}

std::string program_of(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Lengths from 8 to about 45 characters, so the budget cuts at odd places.
    text += fmt::format("G1 X{}.{} Y{}", i, i % 7, (i * 37) % 1000);
    if (i % 3 == 0) text += " F1500";
    if (i % 5 == 0) text += " Z-0.25";
    if (i % 4 == 0) text += " (a comment that is not sent)";
    text += "\n";
  }
  return text;
}

TEST(Streaming, TwoHundredLinesNeverOverfillTheBudgetAndEndOnlyWhenIdleAndStill) {
  TempProgram program(program_of(200));
  Transcript t;
  t.greet_idle();
  t.load("parts.nc", program);
  t.take_writes();
  t.take_events();
  Peer peer;
  t.command(command::Start{});
  peer.take(t);
  // Answer in bursts of 1, 2 and 3 until the controller has nothing more.
  for (std::size_t round = 0; !peer.unanswered.empty(); ++round) {
    peer.answer(t, round % 3 + 1);
    ASSERT_LT(round, 1000u);
  }
  EXPECT_LT(peer.most_in_flight, 120u);
  EXPECT_GT(peer.most_in_flight, 80u);  // the buffer was actually kept full
  ASSERT_EQ(peer.lines.size(), 201u);
  for (std::size_t i = 0; i < 200; ++i) {
    std::string expected = fmt::format("G1 X{}.{} Y{}", i, i % 7, (i * 37) % 1000);
    if (i % 3 == 0) expected += " F1500";
    if (i % 5 == 0) expected += " Z-0.25";
    ASSERT_EQ(peer.lines[i], expected) << i;
  }
  EXPECT_EQ(peer.lines[200], "G4 P0.5");  // the planner wait appended to every program
  EXPECT_EQ(t.c.sender.received, 201u);

  // Everything is answered, but the run ends only once the machine has been
  // idle and still for more than half a second.
  t.take_events();
  t.reply("<Run|WPos:1.000,0.000,0.000>");
  t.advance(400);
  t.reply("<Run|WPos:2.000,0.000,0.000>");
  t.advance(400);
  t.reply("<Idle|WPos:2.000,0.000,0.000>");
  t.advance(250);
  t.advance(250);
  EXPECT_EQ(lifecycle(t.take_events()), (std::vector<std::string>{}));
  t.advance(250);
  EXPECT_EQ(lifecycle(t.take_events()),
            (std::vector<std::string>{"ProgramFinished parts.nc", "Notice gcode:stop", "WorkflowChanged 0",
                                      "ProgramStopped", "SingleBlock false"}));
}

TEST(Streaming, ReportedReceiveBufferRaisesTheBudgetOnlyWhileIdle) {
  struct Case {
    const char* report;
    bool running;
    std::size_t budget;
  };
  const Case cases[] = {
      {"<Idle|MPos:0.000,0.000,0.000|Bf:15,1024>", false, 1016},
      {"<Idle|MPos:0.000,0.000,0.000|Bf:15,128>", false, 120},
      {"<Idle|MPos:0.000,0.000,0.000|Bf:15,1024>", true, 120},
  };
  for (const Case& c : cases) {
    TempProgram program("G0 X1\nG0 X2\n");
    Transcript t;
    t.greet_idle();
    t.load("p.nc", program);
    if (c.running) t.command(command::Start{});
    t.reply(c.report);
    EXPECT_EQ(budget_of(t.c), c.budget) << c.report << " running " << c.running;
  }
  // The options reply names the buffer size in its third field.
  Transcript t;
  t.reply("[OPT:VNMZL,35,1024,3,0]");
  EXPECT_EQ(budget_of(t.c), 1016u);
}

TEST(Streaming, LargerBudgetKeepsMoreInFlight) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("G1 X{} Y{} F1200 Z-1.2500\n", 100 + i, 200 + i);
  TempProgram program(text);
  Transcript t;
  t.reply("<Idle|WPos:0.000,0.000,0.000|Bf:15,1024>");
  t.load("p.nc", program);
  t.take_writes();
  Peer peer;
  t.command(command::Start{});
  peer.take(t);
  std::size_t sum = std::accumulate(peer.unanswered.begin(), peer.unanswered.end(), std::size_t{0});
  EXPECT_GT(sum, 700u);
  EXPECT_LT(sum, 1016u);
}

TEST(Streaming, LineLongerThanTheBudgetGoesOutAloneOnceNothingIsInFlight) {
  const std::string long_code = "G1 X1.00000000000000000000 Y2.00000000000000000000 Z3.0000000000000000000000 "
                                "A4.00000000000000000000000 B5.00000000000000000000 F300.000000000000";
  ASSERT_GE(long_code.size() + 1, 120u);
  TempProgram program("G0 X1\nG0 X2\n" + long_code + "\nG0 X3\n");
  Transcript t;
  t.greet_idle();
  t.load("p.nc", program);
  t.take_writes();
  t.command(command::Start{});
  EXPECT_EQ(t.take_writes(), (std::vector<std::string>{"G0 X1\\n", "G0 X2\\n"}));
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (std::vector<std::string>{}));
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (std::vector<std::string>{long_code + "\\n"}));
  EXPECT_EQ(t.c.flow->in_flight(), long_code.size() + 1);
  t.reply("ok");
  EXPECT_EQ(t.take_writes(), (std::vector<std::string>{"G0 X3\\n", "G4 P0.5\\n"}));
}

TEST(Streaming, RandomLineLengthsAndAnswerPatternsKeepOrderAndBudget) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::string text;
    std::vector<std::string> expected;
    const int count = 150 + static_cast<int>(random() % 100);
    for (int i = 0; i < count; ++i) {
      std::string line = fmt::format("G1 X{}", i);
      const int extra = static_cast<int>(random() % 140);  // now and then longer than the budget
      for (int k = 0; k < extra / 10; ++k) line += fmt::format(" Y{}", random() % 1000);
      if (random() % 9 == 0) text += "\n   \n";           // blank lines are skipped
      text += line + (random() % 2 ? "\r\n" : "\n");
      expected.push_back(line);
    }
    expected.push_back("G4 P0.5");
    TempProgram program(text);
    Transcript t;
    const bool big = seed % 2 == 0;
    Peer peer;
    t.reply(big ? "<Idle|WPos:0.000,0.000,0.000|Bf:15,1024>" : "<Idle|WPos:0.000,0.000,0.000>");
    peer.take(t);  // the greeting's lines, answered before the program's
    const std::size_t budget = big ? 1016 : 120;
    t.load("p.nc", program);
    t.command(command::Start{});
    peer.take(t);
    for (int round = 0; !peer.unanswered.empty(); ++round) {
      ASSERT_LT(round, 5000);
      std::size_t sum = std::accumulate(peer.unanswered.begin(), peer.unanswered.end(), std::size_t{0});
      // Only a line too long for the budget may stand alone above it.
      if (peer.unanswered.size() > 1) {
        ASSERT_LT(sum, budget) << seed;
      }
      ASSERT_LE(t.c.sender.received, t.c.sender.sent);
      peer.answer(t, 1 + random() % 4);
    }
    ASSERT_EQ(peer.lines, expected) << seed;
    EXPECT_EQ(t.c.sender.received, expected.size());
    EXPECT_EQ(t.c.flow->in_flight(), 0u);
  }
}

}  // namespace
}  // namespace cnc_controller::testing
