// The program reader and the sender's counts, start-from and times.

#include <gtest/gtest.h>

#include "cnc-controller/sender.hpp"
#include "cnc-controller/transcript_harness.hpp"

namespace cnc_controller::sender {
namespace {

using testing::TempProgram;

// Advances `sent` itself, because take_line leaves it alone. The checks are EXPECT with a break,
// since a fatal googletest assertion cannot be used in a function that returns a value.
std::vector<std::string> all_lines(Sender& s) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < s.total; ++i) {
    auto line = s.take_line();
    EXPECT_TRUE(line) << (line ? "" : line.error().message());
    if (!line) break;
    out.push_back(*line);
    ++s.sent;
  }
  return out;
}

TEST(ProgramLines, TerminatorsBlankLinesAndTheAppendedWait) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string wait(program::kWaitLine);
  // These 8191 bytes and the carriage return fill the 8192-byte buffer exactly, which puts the
  // line feed in the next read.
  const std::string at_boundary = std::string(program::RawLines::kBufferSize - 1, 'X');
  const Case cases[] = {
      {"G0 X1\nG0 X2", {"G0 X1", "G0 X2", wait}},
      {"G0 X1\r\n\r\n  \nG0 X2\r\n", {"G0 X1", "G0 X2", wait}},
      {"G0 X1\rG0 X2\r", {"G0 X1", "G0 X2", wait}},
      {"", {wait}},
      // A carriage return at the end of the buffer and its line feed in the next read.
      {at_boundary + "\r\nG0 X3\n", {at_boundary, "G0 X3", wait}},
      // Bytes that are not UTF-8 are read as Latin-1.
      {"G0 X1 (\xB0)\n", {"G0 X1 (\xC2\xB0)", wait}},
      // Unicode white space makes a line blank too: no-break, em and
      // ideographic spaces, and a Latin-1 no-break space.
      {"G0 X1\n\xC2\xA0\nG0 X2\n\xE2\x80\x83 \xE3\x80\x80\r\n\xA0\n", {"G0 X1", "G0 X2", wait}},
  };
  for (const Case& c : cases) {
    TempProgram file(c.content);
    Sender s;
    // load returns an error or nothing, so false means the program was loaded.
    ASSERT_FALSE(s.load("p", file.source()));
    EXPECT_EQ(s.total, c.lines.size()) << testing::shown(c.content.substr(0, 40));
    EXPECT_EQ(all_lines(s), c.lines) << testing::shown(c.content.substr(0, 40));
    // The size is that of the file's own bytes; the appended wait line adds to the total but not
    // to it.
    EXPECT_EQ(s.status().size, c.content.size());
  }
}

TEST(ProgramLines, BackwardJumpReopensAndReadsTheRightLine) {
  TempProgram file("G0 X1\nG0 X2\nG0 X3\nG0 X4\n");
  Sender s;
  ASSERT_FALSE(s.load("p", file.source()));
  s.sent = 2;
  EXPECT_EQ(*s.take_line(), "G0 X3");
  // The reader has delivered three lines by now, so going back to index 0 opens the program again.
  s.sent = 0;
  EXPECT_EQ(*s.take_line(), "G0 X1");
  // A forward jump: one line was delivered since reopening, and the next two are read and dropped.
  s.sent = 3;
  EXPECT_EQ(*s.take_line(), "G0 X4");
  // The program has 5 lines with the wait, so index 6 runs off the end.
  s.sent = 6;
  auto past = s.take_line();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "the program is shorter than loaded");
}

TEST(Sender, PrepareStartFrom) {
  TempProgram file("G0 X1\nG0 X2\nG0 X3\n");  // 4 lines with the wait
  struct Case {
    std::uint64_t line;
    bool accepted;
    std::uint64_t start_line;
  };
  const Case cases[] = {{0, true, 1}, {1, true, 1}, {2, true, 2}, {4, true, 4}, {5, false, 3}};
  for (const Case& c : cases) {
    Sender s;
    ASSERT_FALSE(s.load("p", file.source()));
    ASSERT_TRUE(s.prepare_start_from(3, {}));
    EXPECT_EQ(s.prepare_start_from(c.line, {"G21", " "}), c.accepted) << c.line;
    EXPECT_EQ(s.status().start_line, c.start_line) << c.line;
  }
  Sender empty;
  EXPECT_FALSE(empty.prepare_start_from(1, {}));
}

// With 199 moves and the wait line the total is 200. Fifty answers in 10000 ms are 200 ms a line,
// and the 150 lines left make 30000 ms.
TEST(Sender, RemainingTimeFromTheAnsweredLines) {
  std::string text;
  for (int i = 0; i < 199; ++i) text += "G0 X1\n";
  TempProgram file(text);
  testing::Transcript t;
  t.greet_idle();
  t.load("p.nc", file);
  t.command(controller::command::Start{});
  ASSERT_EQ(t.c.sender.total, 200u);
  t.now += 999;
  t.answer_lines(10);
  EXPECT_EQ(t.c.sender.remaining, 0u);  // not during the first second
  t.now += 9001;
  t.answer_lines(40);
  EXPECT_EQ(t.c.sender.received, 50u);
  EXPECT_EQ(t.c.sender.elapsed, 10000u);
  EXPECT_EQ(t.c.sender.remaining, 30000u);
}

TEST(Sender, LinesThatExpandToNothingCountAsAnswered) {
  TempProgram file("%x = 1\nG0 X[x]\n%y = 2\n");
  testing::Transcript t;
  t.greet_idle();
  t.load("p.nc", file);
  // Empties the recorded writes, so that the comparison below sees only what the start sends.
  t.take_writes();
  t.command(controller::command::Start{});
  EXPECT_EQ(t.take_writes(), (std::vector<std::string>{"G0 X1\\n", "G4 P0.5\\n"}));
  EXPECT_EQ(t.c.sender.sent, 4u);
  // The two assignments write nothing and are counted without a reply. The move and the wait,
  // written as G4, each need their own ok, which brings the count from 2 to 3 and then 4.
  EXPECT_EQ(t.c.sender.received, 2u);
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, 3u);
  t.reply("ok");
  EXPECT_EQ(t.c.sender.received, 4u);
  EXPECT_NE(t.c.program_done_at, std::nullopt);
}

TEST(Sender, StoppedLineFollowsThePlannerDepth) {
  TempProgram file("G0 X1\nG0 X2\nM3 S100\nG0 X3\nG0 X4\nG0 X5\n");
  struct Case {
    std::uint64_t depth;
    std::uint64_t stopped;
  };
  // Five lines answered; motion on 1, 2, 4 and 5.
  const Case cases[] = {{0, 5}, {1, 5}, {2, 4}, {3, 2}, {10, 1}};
  for (const Case& c : cases) {
    Sender s;
    ASSERT_FALSE(s.load("p", file.source()));
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(s.take_line());
      ++s.sent;
      // Recorded after the increment, so the entries are line numbers from 1. The sixth line is a
      // motion too, but with five answered it is passed over.
      if (s.last_had_motion) s.motion_lines.push_back(s.sent);
    }
    s.received = 5;
    s.rewind(c.depth);
    EXPECT_EQ(s.stopped_line, c.stopped) << c.depth;
    EXPECT_EQ(s.sent, 0u);
  }
}

TEST(Sender, MotionWords) {
  struct Case {
    const char* line;
    bool motion;
  };
  const Case cases[] = {{"G0 X1", true},        {"g1 z-.5", true},   {"G1 X 2", true}, {"M3 S100", false},
                        {"G0 (X1) F100", false}, {"F100 ; X2", false}, {"G4 P1", false}, {"XA", false},
                        {"G1 a+1", true}};
  for (const Case& c : cases) EXPECT_EQ(has_motion(c.line), c.motion) << c.line;
}

}  // namespace
}  // namespace cnc_controller::sender
