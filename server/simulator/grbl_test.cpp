/*
 * Drives the simulated controller as a host would, sending bytes, passing simulated time and
 * comparing the exact text that comes back. Host carries that loop: bytes go into the controller,
 * time moves only through run, and take empties the output so that a later check sees new text
 * alone. Where a reply cannot show the effect, tests read or set the controller's public state,
 * such as the queue and the planned position. Because no real clock is involved, timings are
 * worked out from distance and rate and checked just before and just after they fall due.
 */
#include "server/simulator/grbl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/simulator/simulated.hpp"

namespace simulator::grbl {
namespace {

using ::testing::HasSubstr;

// Starts with an empty line, and is repeated after a soft reset or on leaving check mode, so those
// tests build their expected replies from it.
const std::string kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

// Talks to a controller directly: bytes in, simulated seconds, bytes out.
struct Host {
  // The start state has machine position −560, −380, −60 and a G54 offset of −560, −380, −70, so
  // work X0 Y0 is where the tool stands and work Z is 10. Tests turn work coordinates into machine
  // ones with these numbers.
  Grbl g = start_controller();
  // Passing false swaps in a plainly constructed Grbl. Either way the banner is taken here, so the
  // first reply a test reads belongs to its own input.
  explicit Host(bool start_state = true) {
    if (!start_state) g = Grbl();
    take();  // the banner
  }
  std::string take() {
    std::string out;
    // Output longer than the buffer arrives over several reads; the loop ends when a read returns
    // 0.
    char buf[256];
    while (std::size_t n = g.take_output(buf)) out.append(buf, n);
    return out;
  }
  // Sends lines (each given its line feed) and returns what came back.
  std::string send(const std::string& text) {
    // No simulated time passes here, so a line that has to wait for motion returns an empty string
    // and its reply turns up in a later run.
    g.receive(text);
    return take();
  }
  std::string line(const std::string& l) { return send(l + "\n"); }
  // The query is a real-time byte: it needs no line feed and is answered even while earlier lines
  // are waiting.
  std::string status() { return send("?"); }
  std::string run(double seconds) {
    g.advance(seconds);
    return take();
  }
};

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) out.append(l).append("\r\n");
  return out;
}

TEST(Grbl, FreshControllerListsItsDefaultSettingsInTableOrder) {
  Host h(false);
  const std::string expected = lines({
      "$0=10", "$1=25", "$2=0", "$3=0", "$4=0", "$5=0", "$6=0", "$10=1", "$11=0.010",
      "$12=0.002", "$13=0", "$20=1", "$21=1", "$22=1", "$23=0", "$24=100.000", "$25=1500.000",
      "$26=250", "$27=1.000", "$30=24000", "$31=0", "$32=0", "$100=80.000", "$101=80.000",
      "$102=400.000", "$110=3000.000", "$111=3000.000", "$112=1000.000", "$120=200.000",
      "$121=200.000", "$122=100.000", "$130=800.000", "$131=600.000", "$132=100.000", "ok",
  });
  EXPECT_EQ(h.line("$$"), expected);
  // Host has already swallowed its banner, so a second controller is needed to see one. The banner
  // is 28 characters, so a single read into 64 bytes gets it whole.
  Grbl fresh;
  char buf[64];
  std::string banner(buf, fresh.take_output(buf));
  EXPECT_EQ(banner, kBanner);
}

TEST(Grbl, StartStateStatusReportsAndOffsets) {
  Host h;
  // The first report says Home once and later ones say Idle. This is why many tests below call
  // status() and ignore the result before they check a state.
  EXPECT_EQ(h.status(), "<Home|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
  EXPECT_EQ(h.status(), "<Idle|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
  EXPECT_EQ(h.line("$#"), lines({"[G54:-560.000,-380.000,-70.000]", "[G55:0.000,0.000,0.000]",
                                 "[G56:0.000,0.000,0.000]", "[G57:0.000,0.000,0.000]",
                                 "[G58:0.000,0.000,0.000]", "[G59:0.000,0.000,0.000]",
                                 "[G28:0.000,0.000,0.000]", "[G30:0.000,0.000,0.000]",
                                 "[G92:0.000,0.000,0.000]", "[TLO:0.000]", "[PRB:0.000,0.000,0.000:0]", "ok"}));
  EXPECT_EQ(h.line("$G"), lines({"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"}));
  EXPECT_EQ(h.line("$I"), lines({"[VER:1.1h.20190825:]", "[OPT:V,15,128]", "ok"}));
  EXPECT_EQ(h.line("$N"), lines({"$N0=", "$N1=", "ok"}));
}

// Several replies depend on the start state. G1 X10 gives error 22 because the feed is still 0,
// and the same move with F100 is accepted. G38.2 Z-200 means machine Z −270, below the −100 limit,
// hence error 15. G2 X10 Y0 R1 fails because a chord of 10 mm cannot fit a circle of diameter 2.
TEST(Grbl, RepliesToLines) {
  struct Case {
    // Sent first, with their replies dropped; only the reply to the line under test is compared.
    std::vector<std::string> before;
    std::string line;
    std::string reply;
    double wait = 0;  // simulated seconds to let pass before the reply is complete
  } cases[] = {
      {{}, "", "ok\r\n"},
      {{}, "%", "ok\r\n"},
      {{}, "$SLP", "ok\r\n"},
      {{}, "G0 X10", "ok\r\n"},
      {{}, "G1 X10", "error:22\r\n"},
      {{}, "F100 G1 X10", "ok\r\n"},
      {{}, "G1 X1Y", "error:2\r\n"},
      {{}, "1X", "error:1\r\n"},
      {{}, "G5 X1", "error:20\r\n"},
      {{}, "G54.5", "error:20\r\n"},
      {{}, "M10", "error:20\r\n"},
      {{}, "G1 A1", "error:20\r\n"},
      {{}, "G10 P7 L2 X0", "error:29\r\n"},
      {{}, "G10 P1 X0", "error:20\r\n"},
      {{}, "G10 P1", "ok\r\n"},
      {{"G80"}, "X1", "error:31\r\n"},
      {{"F100"}, "G2 X10 Y0 R1", "error:33\r\n"},
      {{"F100", "G0 X0 Y0"}, "G2 X0 Y0 R5", "error:33\r\n"},
      {{}, "G38.2 Z-20", "error:22\r\n"},
      {{}, "G38.2 Z-200 F10", "error:15\r\n"},
      {{}, "$999=1", "error:3\r\n"},
      {{}, "$10", "error:3\r\n"},
      {{}, "$10=x", "error:3\r\n"},
      {{}, "$-1=1", "error:3\r\n"},
      {{}, "$RST=&", "ok\r\n"},
      {{}, "$J=X1", "error:22\r\n"},
      {{}, "$J=X1 F100 M3", "error:16\r\n"},
      {{}, "$J=G54 X1 F100", "error:16\r\n"},
      {{}, "$J=X1 F1(", "ok\r\n"},
      {{}, "$J=X1Y F100", "error:2\r\n"},
      {{}, "$J=G53 X-900 F100", "error:15\r\n"},
      {{"G0 X10"}, "$J=X1 F100", "error:8\r\n"},
      {{"G0 X10"}, "$110=10", "ok\r\n", 1000},  // waits until the queue has emptied
      {{}, "$H", "ok\r\n", 1000},               // answered when the cycle ends
      {{"$C"}, "$J=X1 F100", "error:8\r\n"},
      {{"$C"}, "$H", "error:8\r\n"},
      {{"$22=0"}, "$H", "error:5\r\n"},
      {{"$C"}, "G1 X1Y", "error:2\r\n"},  // words are still read in check mode
      {{"$C"}, "G1 X10", "ok\r\n"},       // but nothing is checked further
      {{"$C"}, "G0 X-10000", "ok\r\n"},
      {{"$C"}, "$C", kBanner + "[MSG:Disabled]\r\nok\r\n"},
      {{}, "$C", "[MSG:Enabled]\r\nok\r\n"},
      {{}, "$X", "ok\r\n"},
  };
  for (const auto& c : cases) {
    Host h;
    for (const auto& b : c.before) h.line(b);
    std::string reply = h.line(c.line);
    if (c.wait > 0) {
      EXPECT_EQ(reply, "") << c.line;  // nothing before the motion has ended
      reply = h.run(c.wait);
    }
    EXPECT_EQ(reply, c.reply) << "after " << ::testing::PrintToString(c.before) << ": " << c.line;
  }
}

TEST(Grbl, AlarmModeRefusesGcodeButAnswersQueries) {
  Host h;
  // Uses up the one-time Home report, which would otherwise appear in place of Alarm further down.
  h.status();
  h.g.alarm(2);
  EXPECT_EQ(h.take(), "ALARM:2\r\n");
  EXPECT_EQ(h.line("G0 X0"), "error:9\r\n");
  EXPECT_EQ(h.line("$J=X1 F10"), "error:9\r\n");
  EXPECT_EQ(h.line("$C"), "error:8\r\n");
  EXPECT_THAT(h.line("$$"), HasSubstr("$132=100.000\r\nok\r\n"));
  EXPECT_THAT(h.status(), HasSubstr("<Alarm|"));
  // Unlocking prints its message only when there was an alarm to clear; outside alarm mode $X
  // answers a bare ok.
  EXPECT_EQ(h.line("$X"), "[MSG:Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(h.line("G0 X0"), "ok\r\n");
}

TEST(Grbl, WordReader) {
  using W = std::vector<Word>;
  struct Case {
    std::string line;
    // Holds either the words or the error code, so one comparison checks both outcomes. An
    // unclosed parenthesis swallows the rest of the line, a stray closing one is skipped, and a
    // semicolon inside parentheses does not start a remark. A number of 400 digits is too large
    // for a double and counts as unreadable.
    std::expected<W, std::uint8_t> words;
  } cases[] = {
      {"G21 G1 X1 (comment) Y2 ; rest", W{{'G', 21}, {'G', 1}, {'X', 1}, {'Y', 2}}},
      {"g1x+1.5 y-.5", W{{'G', 1}, {'X', 1.5}, {'Y', -0.5}}},
      {"(a;b)G1", W{{'G', 1}}},
      {"X1)Y2", W{{'X', 1}, {'Y', 2}}},
      {"(open X1", W{}},
      {"G1\xC2\xA0X1\xE3\x80\x80", W{{'G', 1}, {'X', 1}}},  // Unicode spaces
      {"M3 S", std::unexpected(std::uint8_t{2})},
      {"G1 X1Y", std::unexpected(std::uint8_t{2})},
      {"X1.2.3", std::unexpected(std::uint8_t{2})},
      {"X--1", std::unexpected(std::uint8_t{2})},
      {"X+-1", std::unexpected(std::uint8_t{2})},
      {"X1e5", W{{'X', 1}, {'E', 5}}},  // no exponents: "e" starts a word
      {"1X", std::unexpected(std::uint8_t{1})},
      {"\xC3\xA9", std::unexpected(std::uint8_t{1})},
      {"X" + std::string(400, '9'), std::unexpected(std::uint8_t{2})},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line(c.line), c.words) << c.line;
}

// Whole-number settings drop their fraction (7.9 becomes 7) and stop at the largest 64-bit
// integer, while others are kept with three decimals. 0.0625 is exact in binary, so it is a true
// tie and goes to the even digit, 0.062; the double nearest 0.0005 lies slightly above the tie and
// gives 0.001.
TEST(Grbl, SettingWritesKeepTheStoredForm) {
  struct Case {
    std::string write;
    std::string listed;
  } cases[] = {
      {"$110=2500", "$110=2500.000"}, {"$0=7.9", "$0=7"},
      {"$1=-0", "$1=0"},              {"$1=1e30", "$1=9223372036854775807"},
      {"$1=nan", "$1=0"},             {"$+11=0.5", "$11=0.500"},
      {"$24=0.0005", "$24=0.001"},    {"$24=0.0625", "$24=0.062"},  // exact ties to even
  };
  for (const auto& c : cases) {
    Host h;
    EXPECT_EQ(h.line(c.write), "ok\r\n") << c.write;
    // Line ends on both sides force a match on a whole line. The one put in front lets $0, the
    // first line of the list, match as well.
    EXPECT_THAT("\r\n" + h.line("$$"), HasSubstr("\r\n" + c.listed + "\r\n")) << c.write;
  }
  Host h;
  h.line("$110=50");
  h.line("$RST=$");
  EXPECT_THAT(h.line("$$"), HasSubstr("$110=3000.000"));
  h.line("G10 L2 P2 X5");
  h.line("G28.1");
  // Zeroes the offsets instead of bringing back the start state: G54 goes from −560 to 0 along
  // with the G55 value written above.
  h.line("$RST=#");
  EXPECT_THAT(h.line("$#"), HasSubstr("[G54:0.000,0.000,0.000]\r\n[G55:0.000,0.000,0.000]"));
}

// Only values below zero are refused, minus infinity included; −0 is accepted in the test above
// and stored as 0.
TEST(Grbl, NegativeSettingValuesAreRefusedAndKeepTheOldValue) {
  for (std::string write : {"$1=-1", "$1=-3.9", "$110=-0.5", "$1=-inf"}) {
    Host h;
    EXPECT_EQ(h.line(write), "error:4\r\n") << write;
    EXPECT_THAT(h.line("$$"), HasSubstr("$1=25\r\n")) << write;
    EXPECT_THAT(h.line("$$"), HasSubstr("$110=3000.000\r\n")) << write;
  }
}

TEST(Grbl, LinesLongerThanTheLineBufferAreRefusedWhole) {
  // 79 characters fit Grbl's 80-byte line buffer; white space and comments
  // are not stored and do not count.
  const std::string zeros(75, '0');
  // 3 + 75 + 1 = 79 characters, exactly the limit. The leading zeros fill the line while the value
  // stays 1, so the move itself is valid and only the length is tested.
  const std::string fits = "G0X" + zeros + "1";
  const std::string spaced = "G0 X (a comment that is long " + std::string(60, '-') + ") " + zeros + "1";
  const std::string remark = fits + " ; " + std::string(40, 'x');
  // One zero more than the line that fits: 80 characters.
  const std::string over = "G0X0" + zeros + "1";
  // Real hosts saw this one run as G0 X1: it must not move at all.
  const std::string long_move = "G0 X1 Y2 Z-1 F1000 " + std::string(69, '0');
  struct Case {
    std::string line;
    bool refused;
  } cases[] = {{fits, false}, {spaced, false}, {remark, false}, {over, true},
               {"$J=G91X" + zeros + "1F100", true}, {long_move, true}};
  for (const auto& c : cases) {
    Host h;
    std::string reply = h.line(c.line);
    EXPECT_EQ(reply, c.refused ? "error:11\r\n" : "ok\r\n") << c.line;
    // The line after a refused one is read on its own.
    EXPECT_EQ(h.line("G91"), "ok\r\n") << c.line;
    if (c.refused) {
      EXPECT_THAT(h.status(), HasSubstr("MPos:-560.000,-380.000,-60.000")) << c.line;
    }
  }
}

// Words act from left to right: G20 F10 reads the feed in inches and stores 254 mm/min, while F10
// G20 stores 10 and then changes the unit. S30000 is cut to the 24000 of $30. M2 resets the modes
// and stops the spindle but keeps the feed, whereas a soft reset clears the feed too.
TEST(Grbl, ParserStateFollowsTheWordsInOrder) {
  struct Case {
    std::vector<std::string> lines;
    std::string gc;
  } cases[] = {
      {{"G20 F10"}, "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F254 S0]"},
      {{"F10 G20"}, "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F10 S0]"},
      {{"F12.5 S30000 T3 M3 M8 M7"}, "[GC:G0 G54 G17 G21 G90 G94 M3 M7 M8 T3 F12.5 S24000]"},
      {{"G1 G18 G91 G55 M4 S100 M8"}, "[GC:G1 G55 G18 G21 G91 G94 M4 M8 T0 F0 S100]"},
      {{"G1 G55 G91 F100 M3 S5", "M2"}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F100 S0]"},
      {{"G2 G20 F1 M3 S1", "\x18"}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
      // Very small and very large words stay plain decimals, which hosts
      // read as numbers; an exponent would make the report a message.
      {{"G1 F0.00001"}, "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F0.00001 S0]"},
      {{"G20 F0.000001"}, "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F0.000025399999999999997 S0]"},
      {{"F100000000000000000"}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F100000000000000000 S0]"},
      {{"M3 S0.00001"}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F0 S0.00001]"},
  };
  for (const auto& c : cases) {
    Host h;
    for (const auto& l : c.lines) h.line(l);
    EXPECT_EQ(h.line("$G"), c.gc + "\r\nok\r\n") << ::testing::PrintToString(c.lines);
  }
}

TEST(Grbl, WorkOffsets) {
  Host h;
  h.status();
  h.line("G0 X10");  // planned machine X −550
  EXPECT_EQ(h.line("G10 L20 P1 X0"), "");  // waits for the move
  EXPECT_EQ(h.run(100), "ok\r\n");
  EXPECT_THAT(h.line("$#"), HasSubstr("[G54:-550.000,-380.000,-70.000]"));
  // L2 writes the given numbers as the offset itself, whereas L20 above chose the offset that
  // makes the current position read as the given value.
  EXPECT_EQ(h.line("G10 L2 P3 X1 Y2 Z3"), "ok\r\n");
  EXPECT_THAT(h.line("$#"), HasSubstr("[G56:1.000,2.000,3.000]"));
  h.line("G43.1 Z2");
  h.line("G92 Z5");  // work Z becomes 5: −60 = −70 + 3 + 2 + 5
  EXPECT_THAT(h.line("$#"), HasSubstr("[G92:0.000,0.000,3.000]\r\n[TLO:2.000]"));
  // The reported offset is the sum of those in force: −70 from G54, 3 from G92 and 2 from the tool
  // length make −65 in Z.
  EXPECT_THAT(h.status(), HasSubstr("WCO:-550.000,-380.000,-65.000"));
  h.line("G92.1");
  EXPECT_THAT(h.line("$#"), HasSubstr("[G92:0.000,0.000,0.000]"));
}

TEST(Grbl, AFeedMoveTakesItsTimeAndTheNextWaitingLineIsAnsweredAfterIt) {
  Host h;
  h.status();
  EXPECT_EQ(h.line("G1 X10 F600"), "ok\r\n");  // work X10: machine −550, 10 mm away
  EXPECT_EQ(h.line("M3 S1000"), "");          // waits for the motion to end
  // F600 is 10 mm/s, so the 10 mm move takes one second. Half a second reaches −555, 0.999 s in
  // all is still too early for the waiting line, and 1.009 s is enough.
  EXPECT_EQ(h.run(0.5), "");
  EXPECT_EQ(h.status(),
            "<Run|MPos:-555.000,-380.000,-60.000|FS:600,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
  EXPECT_EQ(h.run(0.499), "");
  EXPECT_EQ(h.run(0.01), "ok\r\n");
  EXPECT_THAT(h.status(), HasSubstr("<Idle|MPos:-550.000,-380.000,-60.000|FS:0,1000|"));
  EXPECT_THAT(h.status(), HasSubstr("|A:S>"));
}

// The feed override is applied before the axis limit: F6000 at 50 % is 3000 and passes, where
// limiting first would give 1500. The limit holds per axis, so an equal X and Y move runs at √2
// times 3000 along its path. A limit of 0 still leaves a rate of 1 mm/min, so the move can end.
TEST(Grbl, EffectiveRates) {
  struct Case {
    std::vector<std::string> lines;
    std::string realtime;
    double rate;
  } cases[] = {
      {{"G1 X10 F6000"}, "", 3000},
      {{"G1 X10 F6000"}, std::string(5, '\x92'), 3000},
      {{"G1 X10 F4000"}, std::string(5, '\x92'), 2000},
      {{"G0 Z0"}, "\x97", 250},
      {{"G0 Z0"}, "\x96", 500},
      {{"G0 X10 Y10"}, "", 3000 * std::sqrt(2.0)},
      {{"$J=G91 X10 F5000"}, "\x92", 3000},  // jogs ignore the feed override
      {{"$112=0", "G0 Z0"}, "", 1},
  };
  for (const auto& c : cases) {
    Host h;
    for (const auto& l : c.lines) h.line(l);
    // Sent after the move was queued, which shows that an override also changes blocks already
    // waiting.
    h.send(c.realtime);
    ASSERT_FALSE(h.g.queue.empty());
    EXPECT_NEAR(h.g.effective_rate(h.g.queue.front()), c.rate, 1e-9) << c.lines.back();
  }
}

// Steps of 10 stop at the ends of the range: eleven steps up from 100 would be 210 but stay at
// 200, and eleven down for the spindle would be −10 but stay at 10. Bytes from 0x80 up that have
// no meaning here are dropped without a reply.
TEST(Grbl, OverrideBytesStayInTheirRanges) {
  struct Case {
    std::string bytes;
    std::uint32_t feed, rapid, spindle;
  } cases[] = {
      {std::string(11, '\x91'), 200, 100, 100},
      {std::string(11, '\x9B'), 100, 100, 10},
      {"\x93\x93\x94", 101, 100, 100},
      {"\x92\x90", 100, 100, 100},
      {"\x96\x97", 100, 25, 100},
      {"\x97\x95", 100, 100, 100},
      {"\x9A\x9C\x9D\x9D", 100, 100, 109},
      {"\x9A\x99", 100, 100, 100},
      {"\x98\xA2\xFF\x80", 100, 100, 100},
  };
  for (const auto& c : cases) {
    Host h;
    h.status();
    h.send(c.bytes);
    EXPECT_EQ(h.g.feed_override, c.feed);
    EXPECT_EQ(h.g.rapid_override, c.rapid);
    EXPECT_EQ(h.g.spindle_override, c.spindle);
    EXPECT_THAT(h.status(), HasSubstr(fmt::format("|Ov:{},{},{}>", c.feed, c.rapid, c.spindle)));
  }
  // The question mark comes before the line feed, so the report is written while the line is
  // incomplete: the state is still Idle, and ok follows the report.
  Host h;
  h.status();
  // Real-time bytes act in the middle of a line and never enter it.
  EXPECT_EQ(h.send("G0\x98\xA0 X\xA1" "1?\n"), "<Idle|MPos:-560.000,-380.000,-60.000|FS:0,0|"
                                             "WCO:-560.000,-380.000,-70.000|Ov:100,100,100|A:FM>\r\nok\r\n");
}

TEST(Grbl, HoldFreezesMotionAndResumeContinues) {
  Host h;
  h.status();
  h.line("G1 X10 F600");
  h.run(0.25);
  h.send("!");
  // A quarter of a second at 10 mm/s is 2.5 mm. The reported feed drops to 0 while held, and the
  // five seconds that follow must not move the position.
  EXPECT_THAT(h.status(), HasSubstr("<Hold:0|MPos:-557.500,-380.000,-60.000|FS:0,0|"));
  h.run(5);
  EXPECT_THAT(h.status(), HasSubstr("<Hold:0|MPos:-557.500,"));
  h.send("~");
  h.run(0.25);
  EXPECT_THAT(h.status(), HasSubstr("<Run|MPos:-555.000,"));
  h.run(1);
  EXPECT_THAT(h.status(), HasSubstr("<Idle|MPos:-550.000,"));

  // A program pause holds the same way.
  h.line("M0");
  h.line("G1 X20 F600");
  h.run(5);
  EXPECT_THAT(h.status(), HasSubstr("<Hold:0|MPos:-550.000,"));
  h.send("~");
  h.run(1);
  EXPECT_THAT(h.status(), HasSubstr("<Idle|MPos:-540.000,"));
}

// A reset in the middle of a move raises alarm 3 and locks the controller; after a hold the
// machine is already at rest, so only the banner appears.
TEST(Grbl, SoftResetDuringMotion) {
  struct Case {
    std::string before;  // real-time bytes before the reset
    std::string reply;
  } cases[] = {
      {"", "ALARM:3\r\n" + kBanner + "[MSG:'$H'|'$X' to unlock]\r\n"},
      {"!", kBanner},
  };
  for (const auto& c : cases) {
    Host h;
    h.line("G1 X10 F600");
    h.run(0.5);
    h.send(c.before);
    EXPECT_EQ(h.send("\x18"), c.reply);
    EXPECT_TRUE(h.g.queue.empty());
    // The discarded moves must not linger in the plan: the next one has to start from where the
    // machine really stopped, 5 mm into the move.
    EXPECT_EQ(h.g.planned, h.g.position);
    EXPECT_EQ(h.g.position[0], -555);
  }
  // Homing has its own alarm code when interrupted, 6 instead of 3.
  Host homing;
  homing.line("$H");
  homing.run(1);
  EXPECT_THAT(homing.send("\x18"), ::testing::StartsWith("ALARM:6\r\n"));
}

TEST(Grbl, JogsAndTheirCancel) {
  Host h;
  h.status();
  h.line("G0 X0");
  h.run(100);
  // Both are set together because new moves are planned from the end of the queue, not from the
  // current position.
  h.g.planned = h.g.position = {-560, -380, -60};
  EXPECT_EQ(h.line("$J=G91 X-10 F600"), "ok\r\n");
  EXPECT_EQ(h.g.queue.back().target[0], -570);
  EXPECT_EQ(h.line("$J=G91 G20 X-1 F10"), "ok\r\n");
  // One inch left of −570 is −570 − 25.4 = −595.4. The feed is in inches as well, so F10 becomes
  // 254 mm/min.
  EXPECT_NEAR(h.g.queue.back().target[0], -595.4, 1e-9);
  EXPECT_EQ(h.g.queue.back().feed, 254);
  EXPECT_EQ(h.line("$J=G53 Z-1 F100"), "ok\r\n");
  // Axes the jog does not name keep their planned value, here the end of the jog before it,
  // although no motion has happened yet.
  EXPECT_EQ(h.g.queue.back().target, (Vec3{-595.4, -380, -1}));
  h.run(0.5);
  EXPECT_THAT(h.status(), HasSubstr("<Jog|MPos:-565.000,"));
  // The modal state is untouched by the jog's own words.
  EXPECT_FALSE(h.g.inches);
  EXPECT_TRUE(h.g.absolute);
  // During a jog the hold byte cancels instead of pausing: the state is Idle, the two jogs still
  // waiting are dropped, and planning returns to the actual position.
  h.send("!");
  EXPECT_THAT(h.status(), HasSubstr("<Idle|MPos:-565.000,"));
  EXPECT_EQ(h.g.planned, h.g.position);
  EXPECT_TRUE(h.g.queue.empty());

  h.line("$J=X0 F600");  // absolute jog to work X0 = machine −560
  h.run(0.1);
  h.send("\x85");
  EXPECT_TRUE(h.g.queue.empty());
  // From −565 towards −560 at 10 mm/s, a tenth of a second covers 1 mm.
  EXPECT_NEAR(h.g.position[0], -564, 1e-9);
}

TEST(Grbl, DwellEndsAfterItsTimeAndHoldLengthensIt) {
  Host h;
  EXPECT_EQ(h.line("G4 P2"), "");
  EXPECT_EQ(h.line("G0 X1"), "");  // waits behind the dwell's reply
  // Held time does not count: 1.5 s before the hold and 0.4 s after it make 1.9 s, and the last
  // 0.2 s passes the 2 s mark. The G0 line is then answered in the same run, since it only has to
  // be queued.
  EXPECT_EQ(h.run(1.5), "");
  h.send("!");
  EXPECT_EQ(h.run(10), "");
  h.send("~");
  EXPECT_EQ(h.run(0.4), "");
  EXPECT_EQ(h.run(0.2), "ok\r\nok\r\n");
}

TEST(Grbl, HomingCycle) {
  Host h;
  h.status();
  EXPECT_EQ(h.line("$H"), "");
  EXPECT_EQ(h.g.effective_rate(h.g.queue.front()), 1000);  // min($25, $112)
  // Z goes up first, on its own: 60 mm at 1000 mm/min take 3.6 s, so 3.5 s is just short and the
  // next 0.1 s arrives. The X and Y part is about 676.8 mm, which takes some 27 s at 1500 mm/min
  // and fits in the 30 s below.
  EXPECT_EQ(h.run(3.5), "");
  EXPECT_THAT(h.status(), HasSubstr("<Home|"));
  EXPECT_EQ(h.run(0.1), "");
  EXPECT_THAT(h.status(), HasSubstr("<Home|MPos:-560.000,-380.000,0.000|"));
  EXPECT_FALSE(h.g.homed);
  // Then X and Y at the homing rate, capped per axis: √(560² + 380²) mm.
  EXPECT_EQ(h.run(30), "ok\r\n");
  EXPECT_TRUE(h.g.homed);
  EXPECT_THAT(h.status(), HasSubstr("<Idle|MPos:0.000,0.000,0.000|"));

  Host alarmed;
  alarmed.g.alarm(1);
  alarmed.take();
  EXPECT_EQ(alarmed.line("$H"), "");
  // Homing is accepted in alarm mode and lifts the alarm as soon as the cycle is queued, before
  // the machine has moved.
  EXPECT_EQ(alarmed.g.mode, Mode::Normal);
}

TEST(Grbl, Probing) {
  {
    Host h;
    EXPECT_EQ(h.line("G38.2 Z-20 F100"), "");  // machine Z −90, contact at −70
    EXPECT_EQ(h.line("G0 Z0"), "");            // waits behind the probe
    // The contact is 10 mm below the start, which takes 6 s at 100 mm/min. The probe report comes
    // before the probe's own ok, and the waiting G0 is answered last.
    EXPECT_EQ(h.run(5.9), "");
    EXPECT_EQ(h.run(0.2), "[PRB:-560.000,-380.000,-70.000:1]\r\nok\r\nok\r\n");
    EXPECT_THAT(h.line("$#"), HasSubstr("[PRB:-560.000,-380.000,-70.000:1]"));
  }
  struct Miss {
    std::string mode;
    std::string reply;
  } misses[] = {
      {"G38.2", "ALARM:5\r\n"},
      {"G38.3", "[PRB:-560.000,-380.000,-80.000:0]\r\nok\r\n"},
      {"G38.4", "ALARM:5\r\n"},
      {"G38.5", "[PRB:-560.000,-380.000,-80.000:0]\r\nok\r\n"},
  };
  for (const auto& m : misses) {
    Host h;
    // Starts below the probed surface at −70, so the move down to −80 cannot meet it. G38.2 and
    // G38.4 then end in an alarm without ok, while G38.3 and G38.5 report a result of 0 and carry
    // on.
    h.g.position = h.g.planned = {-560, -380, -75};
    EXPECT_EQ(h.line(m.mode + " G53 Z-80 F100"), "") << m.mode;
    EXPECT_EQ(h.run(10), m.reply) << m.mode;
    EXPECT_EQ(h.g.position[2], -80) << m.mode;
  }
}

// An overshoot of 0.00005 mm is pulled back without complaint, but 0.001 mm counts as beyond the
// limit. Soft limits apply only once homed and queue nothing. With hard limits alone the move is
// shortened to the limit and marked, and with both off it is shortened silently. A jog is refused
// with error 15 and raises no alarm.
TEST(Grbl, TravelLimits) {
  struct Case {
    std::vector<std::string> setup;
    bool homed;
    std::string line;
    std::string reply;
    std::optional<double> target_x;  // the queued block's end, when one is queued
    bool hard_limit;
  } cases[] = {
      {{}, true, "G53 G0 X-800.00005", "ok\r\n", -800, false},
      {{}, true, "G53 G0 X-800.001", "ALARM:2\r\nok\r\n", std::nullopt, false},
      {{"$20=0"}, true, "G53 G0 X10", "ok\r\n", 0, true},
      {{"$20=0", "$21=0"}, true, "G53 G0 X10", "ok\r\n", 0, false},
      {{}, false, "G53 G0 X10", "ok\r\n", 0, true},
      {{}, true, "G53 G1 X5 F100", "ALARM:2\r\nok\r\n", std::nullopt, false},
      {{}, true, "$J=G53 X5 F100", "error:15\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Host h;
    for (const auto& s : c.setup) h.line(s);
    // Set after the setup lines and just before the line under test, so the case's value is the
    // one in force.
    h.g.homed = c.homed;
    EXPECT_EQ(h.line(c.line), c.reply) << c.line;
    if (c.target_x) {
      ASSERT_EQ(h.g.queue.size(), 1u) << c.line;
      EXPECT_EQ(h.g.queue.front().target[0], *c.target_x) << c.line;
      EXPECT_EQ(h.g.queue.front().hard_limit, c.hard_limit) << c.line;
    } else {
      EXPECT_TRUE(h.g.queue.empty()) << c.line;
    }
  }
  Host h;
  h.line("$20=0");
  h.line("G53 G0 X10");
  // The hard limit alarm comes when the shortened move reaches the limit, not when the line is
  // accepted; 560 mm at 3000 mm/min take 11.2 s.
  EXPECT_EQ(h.run(100), "ALARM:1\r\n");
  EXPECT_EQ(h.g.position[0], 0);
}

TEST(Grbl, ArcsAreCutIntoMillimetreSegments) {
  struct Case {
    std::string line;
    // Arc length in millimetres, rounded up. With radius 10 a quarter is 15.7, three quarters
    // 47.1, a half 31.4 and a full circle 62.8. Outside the XY plane the arc becomes one straight
    // move.
    std::size_t segments;
  } cases[] = {
      {"G2 X10 Y10 I10 J0", 16},   // a quarter circle of radius 10
      {"G2 X10 Y-10 I10 J0", 48},  // three quarters
      {"G3 X0 Y0 I10 J0", 63},     // a full circle: start equals end
      {"G2 X20 Y0 R10", 32},       // exactly half the chord: a half circle
      {"G18 G2 X10 Y-10 I10 J0", 1},
  };
  for (const auto& c : cases) {
    Host h;
    h.line("G0 X0 Y0 F100");
    // Removes the positioning move so that only the arc's segments are counted. The plan already
    // stands at work X0 Y0.
    h.g.queue.clear();
    EXPECT_EQ(h.line("F100 " + c.line), "ok\r\n") << c.line;
    // These counts may exceed kPlannerBlocks, because that limit holds back further lines and does
    // not split the segments of one line.
    EXPECT_EQ(h.g.queue.size(), c.segments) << c.line;
    const Vec3 end = h.g.queue.back().target;
    EXPECT_EQ(end, h.g.planned) << c.line;
    EXPECT_EQ(h.g.queue.back().kind, BlockKind::Feed);
  }
  // Every segment end lies on the circle.
  Host h;
  h.line("G0 X0 Y0");
  h.g.queue.clear();
  h.line("F100 G2 X10 Y10 I10 J0");
  for (const Block& b : h.g.queue)
    EXPECT_NEAR(std::hypot(b.target[0] - (-550), b.target[1] - (-380)), 10, 1e-9);
}

TEST(Grbl, AHugeArcIsBoundedInSegments) {
  Host h;
  h.line("$20=0");
  h.line("$21=0");
  h.line("G0 X0 Y0");
  h.g.queue.clear();
  // The circumference is about 63 million mm, so without the bound this one line would queue as
  // many blocks.
  EXPECT_EQ(h.line("F100 G2 X0 Y0 I10000000 J0"), "ok\r\n");
  EXPECT_EQ(h.g.queue.size(), kMaxArcSegments);
  EXPECT_EQ(h.g.planned, (Vec3{-560, -380, -60}));  // back at the start: a full circle
  // With soft limits the first segment beyond the travel stops the arc.
  Host limited;
  limited.line("F100 G2 X0 Y0 I10000000 J0");
  EXPECT_EQ(limited.take(), "");
  EXPECT_EQ(limited.g.mode, Mode::Alarm);
}

TEST(Grbl, PlannerFillsToFifteenBlocksThenWaits) {
  Host h;
  std::string out;
  // The targets alternate between X0 and X1. The first move goes nowhere, since the tool already
  // stands at work X0, yet it takes a block and gets its ok like the rest.
  for (int i = 0; i < 20; ++i) out += h.line(fmt::format("G1 X{} F6000", i % 2 ? 1 : 0));
  EXPECT_EQ(out, lines({"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}));
  EXPECT_EQ(h.g.queue.size(), kPlannerBlocks);
  EXPECT_EQ(h.g.received.size(), 5u);
  // Time lets the planner drain; the remaining lines are answered.
  EXPECT_EQ(h.run(1000), lines({"ok", "ok", "ok", "ok", "ok"}));
}

TEST(Grbl, G28AndG30) {
  Host h;
  for (const char* l : {"G0 X10", "G28.1", "G0 X20", "G30.1", "G0 X30"}) {
    h.line(l);
    // Lets each move finish, so G28.1 stores machine X −550 and G30.1 stores −540, while the
    // machine ends at −530.
    h.run(100);
  }
  EXPECT_EQ(h.line("G28"), "ok\r\n");
  EXPECT_EQ(h.g.queue.back().target[0], -550);
  h.run(100);
  // With an axis word the return goes by way of that point: first work X5, which is −555, then the
  // stored −540.
  EXPECT_EQ(h.line("G30 X5"), "ok\r\n");
  ASSERT_EQ(h.g.queue.size(), 2u);
  EXPECT_EQ(h.g.queue[0].target[0], -555);
  EXPECT_EQ(h.g.queue[1].target[0], -540);
  EXPECT_EQ(h.g.queue[1].kind, BlockKind::Rapid);
}

TEST(Grbl, OutputIsTakenInSmallReadsWithoutLoss) {
  Host whole;
  const std::string expected = whole.send("$$\n$#\n");
  Host h;
  h.g.receive("$$\n$#\n");
  std::string got;
  char three[3];
  // Each read leaves the remainder in place for the next one, so pieces of three bytes must join
  // up to the same text as one full take.
  while (std::size_t n = h.g.take_output(three)) {
    EXPECT_LE(n, 3u);
    got.append(three, n);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace simulator::grbl
