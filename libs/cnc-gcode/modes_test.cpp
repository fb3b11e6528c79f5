/*
 * Runs short program lines through the real tokenizer and checks the modes, commands and frames
 * that come out. Expected states are built from defaults plus the few fields that should differ,
 * and whole objects are compared, so a change to a field that a line should leave alone fails too.
 * The frame tests pass modes and machine position in by hand, which keeps them independent of how
 * Modes follows a program.
 */
#include "cnc-gcode/modes.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace gcode = cnc_gcode::gcode;
using namespace cnc_gcode::modes;

namespace cnc_gcode::modes {
// GoogleTest finds these printers by argument-dependent lookup, so they must stand in the
// namespace of the types. Without them a failed comparison would show raw bytes.
void PrintTo(const Point& p, std::ostream* os) { *os << '(' << p.x << ", " << p.y << ", " << p.z << ')'; }
void PrintTo(const Frames& f, std::ostream* os) {
  *os << "work";
  for (const auto& w : f.work) PrintTo(w, os);
  *os << " g28";
  PrintTo(f.g28, os);
  *os << " g30";
  PrintTo(f.g30, os);
  *os << " g92";
  PrintTo(f.g92, os);
  *os << " tool " << f.tool_length;
}
}  // namespace cnc_gcode::modes

namespace {

// Comments are not stripped here, so the lines in the tables hold plain words only.
std::vector<gcode::Word> words(std::string_view line) {
  return gcode::words_of(gcode::tokens(line));
}

// Takes the state by value and returns the changed copy, so a start state can be used for several
// lines.
Modes after(std::string_view line, Modes m = {}) {
  m.apply(words(line));
  return m;
}

TEST(Modes, StartsAsG0G54XYMillimetresAbsolute) {
  const Modes m;
  EXPECT_EQ(m.motion.word(), "G0");
  // The coordinate system starts absent, not as 540. The two give the same index but compare as
  // different states.
  EXPECT_FALSE(m.wcs);
  EXPECT_EQ(m.work_offset_index(), 0u);
  EXPECT_EQ(m.plane, Plane::XY);
  EXPECT_FALSE(m.inches || m.relative || m.inverse_time);
}

TEST(Modes, FollowsTheGWordsOfALine) {
  struct Case {
    std::string line;
    Modes want;
  };
  // Applies the change to a fresh default state, so each row names only what its line should
  // alter. A row with empty braces expects the line to end where it began, as G20 G21 does.
  auto with = [](auto change) {
    Modes m;
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"G20 G21", {}},
      {"G21 G20", with([](Modes& m) { m.inches = true; })},
      {"G1 G0", {}},
      {"G0 G1", with([](Modes& m) { m.motion = {Motion::Kind::Linear, 10}; })},
      {"G2", with([](Modes& m) { m.motion = {Motion::Kind::Clockwise, 20}; })},
      {"G3", with([](Modes& m) { m.motion = {Motion::Kind::CounterClockwise, 30}; })},
      {"G38.3", with([](Modes& m) { m.motion = {Motion::Kind::Probe, 383}; })},
      {"G80", with([](Modes& m) { m.motion = {Motion::Kind::Off, 800}; })},
      {"G59.2", with([](Modes& m) { m.wcs = 592; })},
      {"G55 G57", with([](Modes& m) { m.wcs = 570; })},
      {"G18", with([](Modes& m) { m.plane = Plane::ZX; })},
      {"G19 G17 G19", with([](Modes& m) { m.plane = Plane::YZ; })},
      {"G91", with([](Modes& m) { m.relative = true; })},
      {"G91 G90", {}},
      {"G93", with([](Modes& m) { m.inverse_time = true; })},
      {"G93 G94", {}},
      // Codes outside the state, M words and words without value change nothing.
      {"G4 P1 G10 L2 G28 G43.1 Z1 G53 G92 X0 G38.1 G59.4 M3 S1000 F100 G1.2.3", {}},
      {"G01 X1", with([](Modes& m) { m.motion = {Motion::Kind::Linear, 10}; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after(c.line), c.want) << c.line;
    // The line's G codes give the same state as its words.
    Modes from_codes;
    // The temporary vector lives until the end of this statement, so the span is valid during the
    // call. Naming the span type also selects the overload for codes.
    from_codes.apply(std::span<const std::int64_t>(gcode::codes_of(words(c.line), 'G')));
    EXPECT_EQ(from_codes, c.want) << c.line;
  }
}

// The last two rows hold values that Modes::apply would never store and check that the index still
// stays inside the six slots: 9999 gives (9999 - 540) / 10 = 945, held at 5.
TEST(Modes, WorkOffsetIndexSharesG59AmongItsSubsystems) {
  struct Case {
    std::optional<std::int64_t> wcs;
    std::size_t want;
  };
  const std::vector<Case> cases = {{std::nullopt, 0}, {540, 0}, {550, 1}, {560, 2}, {570, 3},
                                   {580, 4},          {590, 5}, {591, 5}, {592, 5}, {593, 5},
                                   {100, 0},          {9999, 5}};
  for (const auto& c : cases) {
    Modes m;
    // Set directly, since going through apply would ignore the codes outside the list.
    m.wcs = c.wcs;
    EXPECT_EQ(m.work_offset_index(), c.want) << c.wcs.value_or(-1);
  }
}

// The codes are given beside the kinds because only the probe words are made from the code; the
// others follow from the kind alone.
TEST(Motion, WordOfEveryMode) {
  struct Case {
    Motion motion;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{Motion::Kind::Rapid, 0}, "G0"},        {{Motion::Kind::Linear, 10}, "G1"},
      {{Motion::Kind::Clockwise, 20}, "G2"},   {{Motion::Kind::CounterClockwise, 30}, "G3"},
      {{Motion::Kind::Probe, 382}, "G38.2"},   {{Motion::Kind::Probe, 384}, "G38.4"},
      {{Motion::Kind::Probe, 385}, "G38.5"},   {{Motion::Kind::Off, 800}, "G80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.motion.word(), c.want);
}

// Lines with two such codes pin the precedence, in either order of writing: G53 before G92 and G10
// before G53 both mean data. The answer rests on the codes alone, so G28.1 without axis words is
// data too.
TEST(Commands, SayWhatAxisWordsMean) {
  struct Case {
    std::string line;
    AxisWords want;
  };
  const std::vector<Case> cases = {
      {"G1 X1", AxisWords::Motion},        {"X1", AxisWords::Motion},
      {"G53 G0 X1", AxisWords::Machine},   {"G28 X0", AxisWords::Reference},
      {"G30 Z5", AxisWords::Reference},    {"G28 G53 X0", AxisWords::Reference},
      {"G53 G92 X0", AxisWords::Data},     {"G10 L2 P1 X0", AxisWords::Data},
      {"G10 G53 X0", AxisWords::Data},     {"G28.1", AxisWords::Data},
      {"G30.1", AxisWords::Data},          {"G43.1 Z2", AxisWords::Data},
      {"G92.1", AxisWords::Data},          {"G92.2", AxisWords::Data},
      {"G92.3", AxisWords::Data},          {"G28 G92 X0", AxisWords::Data},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Commands::of(words(c.line)).axis_words(), c.want) << c.line;
  }
}

TEST(Commands, EndOfProgramAndGLookup) {
  EXPECT_TRUE(Commands::of(words("M2")).ends_program());
  EXPECT_TRUE(Commands::of(words("G0 X0 M30")).ends_program());
  EXPECT_TRUE(Commands::of(words("M02")).ends_program());
  EXPECT_FALSE(Commands::of(words("M3 M5 M0 M1")).ends_program());
  // G2 and G30 have the same numbers, 20 and 300, as M2 and M30, so this fails if the two lists
  // are ever mixed.
  EXPECT_FALSE(Commands::of(words("G2 G30")).ends_program());  // G codes never end it
  const Commands c = Commands::of(words("G38.2 G91 M3"));
  EXPECT_TRUE(c.has_g(382));
  EXPECT_TRUE(c.has_g(910));
  // M3 also has the code 30, but it sits in the M list.
  EXPECT_FALSE(c.has_g(30));
  // Lookup takes the code times ten, so 38 does not find G38.2, which is 382.
  EXPECT_FALSE(c.has_g(38));
}

// One line run against given frames. The modes are those in force while the line runs, and the
// name is printed on failure.
struct FrameCase {
  std::string name;
  std::string line;
  Modes modes;
  Point machine;
  Frames before;
  Frames want;
};

Frames make(auto change) {
  Frames f;
  change(f);
  return f;
}

Modes inch_mode() {
  Modes m;
  m.inches = true;
  return m;
}

TEST(Frames, FollowOffsetCommands) {
  // G56 is slot 2, so a write to the active offset can be told from one to the default slot 0.
  Modes g56;
  g56.wcs = 560;
  const Frames g92x5 = make([](Frames& f) { f.g92.x = 5; });
  // Every term of the Z equation is nonzero here and the offsets differ by axis, so a forgotten
  // term or a swapped axis shows in the result.
  const Frames lengthy = make([](Frames& f) {
    f.tool_length = 2;
    f.g92 = {1, 1, 1};
    f.work[0] = {10, 20, 30};
  });
  const std::vector<FrameCase> cases = {
      {"G10 L20 keeps the position reading as given", "G10 L20 P2 X0", {}, {100, 0, 0}, g92x5,
       make([](Frames& f) {
         f.g92.x = 5;
         // The new offset is 100 - 0 - 5 = 95, after which the position reads 0 as the line asked.
         f.work[1].x = 95;
       })},
      {"G10 L20 on Z counts the tool length", "G10 L20 P1 Z1", {}, {0, 0, 10}, lengthy,
       make([](Frames& f) {
         f = Frames{};
         f.tool_length = 2;
         f.g92 = {1, 1, 1};
         // The offset on Z is 10 - 1 - 1 - 2 = 6: machine position, less the given value, the G92
         // offset and the tool length. X and Y are not in the line and keep their values.
         f.work[0] = {10, 20, 6};
       })},
      {"P outside 1 to 6 writes the active slot", "G10 L2 P7 X3", g56, {}, {},
       make([](Frames& f) { f.work[2].x = 3; })},
      {"P0 writes the active slot", "G10 L2 P0 Y4", g56, {}, {},
       make([](Frames& f) { f.work[2].y = 4; })},
      {"P rounds half away from zero", "G10 L2 P5.5 X1", {}, {}, {},
       make([](Frames& f) { f.work[5].x = 1; })},
      {"no L sets the value itself", "G10 P1 X-3", g56, {50, 0, 0}, {},
       make([](Frames& f) { f.work[0].x = -3; })},
      {"the last of several words counts", "G10 L2 P1 X1 X2 P3", {}, {}, {},
       make([](Frames& f) { f.work[2].x = 2; })},
      {"a last word without value gives nothing", "G10 L2 P1 X1 X1.2.3 Y2", {}, {}, {},
       make([](Frames& f) { f.work[0].y = 2; })},
      {"L20 in inches", "G10 L20 P1 X1", inch_mode(), {30, 0, 0}, {},
       make([](Frames& f) { f.work[0].x = 30 - 25.4; })},
      {"G92 X0 in inches", "G92 X0", inch_mode(), {50.8, 0, 0}, {},
       make([](Frames& f) { f.g92.x = 50.8; })},
      {"G92 X1 in inches", "G92 X1", inch_mode(), {0, 0, 0}, {},
       make([](Frames& f) { f.g92.x = -25.4; })},
      {"G92 subtracts the active offset and tool length", "G92 X1 Z1", {}, {20, 0, 40}, lengthy,
       make([](Frames& f) {
         f = Frames{};
         f.tool_length = 2;
         // X is 20 - 10 - 1 = 9 and Z is 40 - 30 - 1 - 2 = 7. The old G92 offset does not enter,
         // as it is replaced; Y keeps its 1.
         f.g92 = {9, 1, 7};
         f.work[0] = {10, 20, 30};
       })},
      {"G92.1 clears the G92 offset", "G92.1", {}, {}, lengthy,
       make([](Frames& f) {
         f.tool_length = 2;
         f.work[0] = {10, 20, 30};
       })},
      {"G43.1 sets the tool length", "G43.1 Z-1.5", {}, {}, {},
       make([](Frames& f) { f.tool_length = -1.5; })},
      {"G43.1 without Z resets it", "G43.1", {}, {}, lengthy,
       make([](Frames& f) {
         f.g92 = {1, 1, 1};
         f.work[0] = {10, 20, 30};
       })},
      {"G49 clears it", "G49", {}, {}, lengthy,
       make([](Frames& f) {
         f.g92 = {1, 1, 1};
         f.work[0] = {10, 20, 30};
       })},
      {"G28.1 stores the machine position", "G28.1", {}, {1, 2, 3}, {},
       make([](Frames& f) { f.g28 = {1, 2, 3}; })},
      {"G30.1 stores the machine position", "G30.1", {}, {4, 5, 6}, {},
       make([](Frames& f) { f.g30 = {4, 5, 6}; })},
      {"G92.2 and G92.3 change nothing", "G92.2 G92.3", {}, {1, 1, 1}, lengthy, lengthy},
      {"G10 runs before G92 on the same line", "G10 L2 P1 G92 X10", {}, {15, 0, 0}, {},
       make([](Frames& f) {
         f.work[0].x = 10;
         // With the offset of 10 just written, 15 - 10 - 10 = -5. Run the other way round, G92
         // would see an offset of 0 and give 5.
         f.g92.x = -5;
       })},
      {"a move changes nothing", "G1 X5 Y5 Z5", {}, {1, 2, 3}, lengthy, lengthy},
  };
  for (const auto& c : cases) {
    Frames f = c.before;
    const auto w = words(c.line);
    f.apply(w, Commands::of(w), c.modes, c.machine);
    // The comparison of doubles is exact, so the inch row writes its result as 30 - 25.4, the same
    // subtraction the code makes, and not as a rounded decimal.
    EXPECT_EQ(f, c.want) << c.name;
  }
}

TEST(Frames, WorkPositionSubtractsEveryOffset) {
  Frames f;
  f.work[1] = {1, 2, 3};
  f.g92 = {10, 20, 30};
  f.tool_length = 0.5;
  Modes m;
  m.wcs = 550;
  // X is 100 - 1 - 10 = 89 and Y 100 - 2 - 20 = 78; Z also loses the tool length, 100 - 3 - 30 -
  // 0.5 = 66.5.
  EXPECT_EQ(f.work_position({100, 100, 100}, m), (Point{89, 78, 66.5}));
  // After G92 X7 the current position reads as 7.
  Frames g;
  g.work[0] = {3, 0, 0};
  const auto w = words("G92 X7");
  // The G92 offset becomes 20 - 3 - 7 = 10, so reading the same machine position back gives 20 - 3
  // - 10 = 7.
  g.apply(w, Commands::of(w), {}, {20, 0, 0});
  EXPECT_EQ(g.work_position({20, 0, 0}, {}).x, 7);
}

}  // namespace
