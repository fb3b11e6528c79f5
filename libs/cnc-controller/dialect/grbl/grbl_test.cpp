/*
 * Runs the Grbl dialect, the identity tracking and the code tables against rows of cases, with the
 * expected result written out in full. Reply lines go through parser::parse_line first, so the
 * family and identity tests rest on the parser as well as on the code that reads its Response.
 * Intent tests build a MachineState with just the settings or modal words they need, then compare
 * complete line lists or the exact Refusal. The loops print the name, line or code of a row when
 * it fails, because the assertion itself is shared by the whole table.
 */
#include "cnc-controller/dialect/grbl/grbl.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "cnc-controller/dialect/grbl/codes.hpp"
#include "cnc-controller/dialect/grbl/parser.hpp"

namespace cnc_controller::dialect {
namespace {

using grbl::variants::Family;
using grbl::variants::Identity;

// Non-finite inputs stand for a failed calculation in an app. They must never reach a line as
// text: a jog, position or probe refuses them, while a spindle speed falls back to 0.
const double kInf = INFINITY;
const double kNaN = NAN;

// Where a reply should change the family, start differs from expected, so a reply that was ignored
// cannot pass. Where start equals expected, the row shows that the reply leaves the family alone.
// New rows should keep to this.
struct FamilyCase {
  std::string line;
  Family start;
  Family expected;
};

// A firmware message is matched on the exact text after its second colon: "grblHALx", a leading
// space and an empty name all give plain Grbl. Without that colon the message says nothing about
// the family. A version report changes the family only when it names FluidNC, so
// "[VER:1.1h.20190825:]" leaves GrblHal in place.
TEST(GrblIdentify, FamilyFromReplies) {
  const std::vector<FamilyCase> cases = {
      {"[MSG:FIRMWARE:grblHAL]", Family::Grbl, Family::GrblHal},
      {"[MSG:FIRMWARE:FluidNC]", Family::Grbl, Family::FluidNc},
      {"[MSG:FIRMWARE:Grbl]", Family::GrblHal, Family::Grbl},
      {"[MSG:FIRMWARE:grblHALx]", Family::GrblHal, Family::Grbl},
      {"[MSG:FIRMWARE: grblHAL]", Family::GrblHal, Family::Grbl},
      {"[MSG:FIRMWARE:]", Family::GrblHal, Family::Grbl},
      {"[MSG:FIRMWARE]", Family::GrblHal, Family::GrblHal},
      {"GrblHAL 1.1f ['$' or '$HELP' for help]", Family::Grbl, Family::GrblHal},
      {"Grbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]", Family::Grbl, Family::FluidNc},
      {"FluidNC 3.7.8", Family::Grbl, Family::FluidNc},
      {"Grbl 1.1h ['$' for help]", Family::FluidNc, Family::Grbl},
      {"[VER:3.7.8 FluidNC v3.7.8:]", Family::Grbl, Family::FluidNc},
      {"[VER:1.1h.20190825:]", Family::GrblHal, Family::GrblHal},
      {"ok", Family::FluidNc, Family::FluidNc},
      {"<Idle>", Family::GrblHal, Family::GrblHal},
      {"[MSG:Reset to continue]", Family::GrblHal, Family::GrblHal},
  };
  for (const auto& c : cases) {
    // identify writes its answer into the byte it is given and may leave it untouched, so each row
    // works on its own copy of the starting value.
    Family f = c.start;
    Grbl{}.identify(f, parser::parse_line(c.line));
    EXPECT_EQ(f, c.expected) << c.line;
  }
}

// changed holds the expected return value of heard for each line. It is indexed alongside lines,
// so both lists must have the same length.
struct IdentityCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<bool> changed;
  std::optional<Family> family;
  std::optional<std::string> version;
};

// heard returns true only when a line adds or alters something, so a repeated banner gives false.
// An eight-digit last part is dropped as a build date, turning "1.1h.20190825" into "1.1h", while
// nine digits stay. A plain version report does not replace a known version, but one naming
// FluidNC does, and the number after the name is taken: 3.7.9, not 3.7.8. Unlike identify above,
// spaces around the name in a firmware message are ignored here.
TEST(Identity, HeardFollowsBannersVersionsAndFirmwareMessages) {
  const std::vector<IdentityCase> cases = {
      {"a version report with a build date", {"[VER:1.1h.20190825:]"}, {true}, Family::Grbl, "1.1h"},
      {"a version without a date", {"[VER:1.1f:]"}, {true}, Family::Grbl, "1.1f"},
      {"a nine-digit suffix stays", {"[VER:2.0.201908251:]"}, {true}, Family::Grbl, "2.0.201908251"},
      {"an empty version", {"[VER: :x]"}, {true}, Family::Grbl, std::nullopt},
      {"the first version known stays",
       {"[VER:1.1h.20190825:]", "[VER:1.1f:]"},
       {true, false},
       Family::Grbl,
       "1.1h"},
      {"grblHAL banner", {"GrblHAL 1.1f ['$' or '$HELP' for help]"}, {true}, Family::GrblHal, "1.1f"},
      {"FluidNC banner", {"Grbl 3.4 [FluidNC v3.4.2 (wifi) '$' for help]"}, {true}, Family::FluidNc, "3.4.2"},
      {"FluidNC banner with no version after its name",
       {"Grbl 3.4 [FluidNC v '$' for help]"},
       {true},
       Family::FluidNc,
       std::nullopt},
      {"plain Grbl banner", {"Grbl 1.1h ['$' for help]"}, {true}, Family::Grbl, "1.1h"},
      {"firmware message keeps the version",
       {"Grbl 1.1h ['$' for help]", "[MSG:FIRMWARE: grblHAL ]"},
       {true, true},
       Family::GrblHal,
       "1.1h"},
      {"FluidNC version report",
       {"[VER:1.1h.20190825:]", "[VER:3.7.8 FluidNC v3.7.9:]"},
       {true, true},
       Family::FluidNc,
       "3.7.9"},
      {"a version report after the family is known",
       {"[MSG:FIRMWARE:grblHAL]", "[VER:1.1f.20230101:]"},
       {true, true},
       Family::GrblHal,
       "1.1f"},
      {"the same banner twice", {"Grbl 1.1h", "Grbl 1.1h"}, {true, false}, Family::Grbl, "1.1h"},
      {"replies that tell nothing", {"ok", "<Idle>", "[MSG:x]", "[OPT:V,15,128]"},
       {false, false, false, false}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // One Identity hears all lines of a case in order, because what a later line changes depends
    // on what the earlier ones established.
    Identity id;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(id.heard(parser::parse_line(c.lines[i])), c.changed[i]) << c.name << ": " << c.lines[i];
    }
    EXPECT_EQ(id.family, c.family) << c.name;
    EXPECT_EQ(id.version, c.version) << c.name;
  }
}

// expected holds either the lines or the refusal, so one table can mix intents that succeed with
// intents that are turned down.
struct IntentCase {
  std::string name;
  Intent intent;
  IntentResult expected;
};

state::MachineState with_settings(state::Settings settings) {
  state::MachineState s;
  s.settings = std::move(settings);
  return s;
}

// The motion group comes first so that the coolant words have to be found by group name and not by
// position.
state::MachineState with_coolant(std::vector<std::string> words) {
  state::MachineState s;
  s.modal = {{"motion", {"G0"}}, {"coolant", std::move(words)}};
  return s;
}

IntentResult lines(std::vector<std::string> l) { return l; }
// The two forms of refusal are different values: this one carries no message and is expected when
// arguments cannot become words. The overload below carries the sentence for the app, and
// comparing Refusals tells them apart.
IntentResult refused() { return std::unexpected(Refusal{}); }
IntentResult refused(std::string message) { return std::unexpected(Refusal{std::move(message)}); }

// The has_value check is an ASSERT because reading the value or the error of the wrong side of a
// std::expected is undefined. A mismatch there leaves this function and skips the remaining cases,
// whereas a wrong line or message is reported and the loop goes on.
void check(const std::vector<IntentCase>& cases, const state::MachineState& state) {
  for (const auto& c : cases) {
    IntentResult got = Grbl{}.intent(c.intent, state);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
  }
}

TEST(GrblIntent, SimpleIntentsAndPositions) {
  // Jog words are factor times step with four fixed decimals: -1 times 10 gives X-10.0000 and 0.5
  // times 10 gives Y5.0000, with three decimals for the feed. Positions are rounded to four
  // decimals but lose trailing zeros, and -0.00001 becomes Z0 without a minus sign. A jog skips an
  // axis it does not know, but a move refuses the whole intent, since moving only some of the axes
  // would end at another point.
  check({
            {"home", intent::Home{}, lines({"$H"})},
            {"unlock", intent::Unlock{}, lines({"$X"})},
            {"sleep", intent::Sleep{}, lines({"$SLP"})},
            {"spindle off", intent::SpindleOff{}, lines({"M5"})},
            {"jog", intent::Jog{{{"X", -1}, {"y", 0.5}}, 10, 1000, false},
             lines({"$J=G21 G91 X-10.0000 Y5.0000 F1000.000"})},
            {"jog in inches, unknown axis skipped",
             intent::Jog{{{"X", 1}, {"Q", 1}, {"z", 0}}, 0.25, 12.34567, true},
             lines({"$J=G20 G91 X0.2500 F12.346"})},
            {"zero work position", intent::SetWorkZero{{{"Z", 0}}}, lines({"G10 L20 P0 Z0"})},
            {"work position rounded", intent::SetWorkZero{{{"x", 1.23456}, {"a", -2}}},
             lines({"G10 L20 P0 X1.2346 A-2"})},
            {"move to", intent::MoveTo{{{"X", 1.5}, {"Y", 2}, {"Z", -0.00001}}},
             lines({"G90 G0 X1.5 Y2 Z0"})},
            {"move to nothing", intent::MoveTo{{}}, refused()},
            {"move to an unknown axis", intent::MoveTo{{{"X", 1}, {"Q", 1}}}, refused()},
            {"zero at a non-finite value", intent::SetWorkZero{{{"X", kNaN}}}, refused()},
            {"work coordinates", intent::SelectWorkCoordinates{"G55"}, lines({"G55"})},
            {"machine coordinates are not work coordinates", intent::SelectWorkCoordinates{"G53"},
             refused("This is not a work coordinate system.")},
            {"lower case name", intent::SelectWorkCoordinates{"g54"},
             refused("This is not a work coordinate system.")},
        },
        state::MachineState{});
}

// These jogs are refused without a message. An axis with factor 0, an unknown letter and a
// two-letter name are skipped, and a jog left with no axis has nothing to send. One non-finite
// product refuses the jog.
TEST(GrblIntent, JogLineRefusals) {
  const std::vector<std::pair<std::string, Intent>> cases = {
      {"feed 0", intent::Jog{{{"X", 1}}, 10, 0, false}},
      {"negative feed", intent::Jog{{{"X", 1}}, 10, -5, false}},
      {"NaN feed", intent::Jog{{{"X", 1}}, 10, kNaN, false}},
      {"infinite feed", intent::Jog{{{"X", 1}}, 10, kInf, false}},
      {"no axes", intent::Jog{{}, 10, 500, false}},
      {"only zero and unknown axes", intent::Jog{{{"X", 0}, {"Q", 1}, {"XY", 1}}, 10, 500, false}},
      {"non-finite factor", intent::Jog{{{"X", kInf}}, 10, 500, false}},
      {"non-finite step", intent::Jog{{{"X", 1}}, kNaN, 500, false}},
  };
  for (const auto& [name, i] : cases) {
    EXPECT_EQ(Grbl{}.intent(i, state::MachineState{}), refused()) << name;
  }
  // Called directly, jog_line drops the unknown Q as long as another axis moves. The next check
  // shows that a large step passes through without a cap.
  EXPECT_EQ(grbl::jog_line({{"X", 1}, {"Q", 1}}, 10, 500, false), "$J=G21 G91 X10.0000 F500.000");
  EXPECT_EQ(grbl::jog_line({{"Z", -1}}, 9999, 300, false), "$J=G21 G91 Z-9999.0000 F300.000");
}

// The speed is limited before it is rounded: 2000 under a $30 of 1000.7 becomes 1000.7 and then
// S1001. NaN and infinity become 0 first, so a $31 of 100 still raises NaN to S100. A $30 that is
// 0 or unreadable sets no upper limit, since a cap of 0 would stop the spindle for any request.
TEST(GrblIntent, SpindleSpeedWithinTheSettings) {
  struct Case {
    std::string name;
    state::Settings settings;
    intent::SpindleOn on;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"capped by $30", {{"$30", "24000"}}, {30000, false}, "M3 S24000"},
      {"rounded half up", {}, {12.5, false}, "M3 S13"},
      {"rounded down", {}, {12.49, true}, "M4 S12"},
      {"raised to $31", {{"$30", "24000"}, {"$31", "1000"}}, {10, false}, "M3 S1000"},
      {"negative gives 0", {}, {-5, false}, "M3 S0"},
      {"NaN gives 0, then $31", {{"$31", "100"}}, {kNaN, false}, "M3 S100"},
      {"infinite gives 0", {}, {kInf, false}, "M3 S0"},
      {"a $30 of 0 is no cap", {{"$30", "0"}}, {5000, false}, "M3 S5000"},
      {"an unreadable $30 is no cap", {{"$30", "fast"}}, {5000, false}, "M3 S5000"},
      {"fractional cap", {{"$30", "1000.7"}}, {2000, false}, "M3 S1001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Grbl{}.intent(c.on, with_settings(c.settings)), lines({c.line})) << c.name;
  }
}

// The intent names the complete state wanted, and the lines are the difference from the current
// one. M9 turns off mist and flood together, so dropping one of them means M9 followed by the word
// for the one that stays: from M7 and M8, flood only gives M9, M8. Adding needs no M9, and a state
// already reached is refused because there is nothing to send.
TEST(GrblIntent, CoolantFromTheCurrentModalState) {
  struct Case {
    std::string name;
    std::vector<std::string> current;
    intent::Coolant want;
    IntentResult expected;
  };
  const std::vector<Case> cases = {
      {"mist while flood is on", {"M8"}, {true, false}, lines({"M9", "M7"})},
      {"mist while mist is on", {"M7"}, {true, false}, refused()},
      {"both from off", {"M9"}, {true, true}, lines({"M7", "M8"})},
      {"flood added to mist", {"M7"}, {true, true}, lines({"M8"})},
      {"all off", {"M7", "M8"}, {false, false}, lines({"M9"})},
      {"off while off", {"M9"}, {false, false}, refused()},
      {"flood only while both on", {"M7", "M8"}, {false, true}, lines({"M9", "M8"})},
  };
  for (const auto& c : cases) {
    IntentResult got = Grbl{}.intent(c.want, with_coolant(c.current));
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Without a coolant group everything counts as off.
  state::MachineState none;
  none.modal = {{"motion", {"G0"}}};
  EXPECT_EQ(Grbl{}.intent(intent::Coolant{false, true}, none), lines({"M8"}));
}

// A complete, valid probe that the cases below copy and alter, so each case shows only what it
// changes. Probing toward the work goes in the negative direction, which turns distance 20 into
// Z-20 and retract 2 into Z2.
intent::Probe probe_z() {
  intent::Probe p;
  p.action = intent::ProbeAction::SetZero;
  p.value = 19.5;
  p.axis = "Z";
  p.distance = 20;
  p.feed = 100;
  p.retract = 2;
  p.toward = true;
  p.strict = true;
  return p;
}

// The order matters: the zero or tool length is set right after the touch, before the retract
// moves the axis away. G91 makes the probe and retract distances relative, and G90 comes before
// the after lines so that they run in absolute mode. Toward the work uses G38.2 when strict and
// G38.3 when not; away from it uses G38.4 and G38.5.
TEST(GrblIntent, ProbeSequences) {
  std::vector<IntentCase> cases;
  cases.push_back({"set zero toward, strict", probe_z(),
                   lines({"G91", "G38.2 Z-20 F100", "G10 L20 P0 Z19.5", "G91", "G0 Z2", "G90"})});
  {
    // Blank lines in before and after, including one of spaces only, are dropped. The tool length
    // is rounded to four decimals, so -12.34567 becomes Z-12.3457.
    intent::Probe p = probe_z();
    p.action = intent::ProbeAction::SetToolLength;
    p.value = -12.34567;
    p.strict = false;
    p.before = {"G21", "  ", ""};
    p.after = {"", "G0 Z10"};
    cases.push_back({"tool length, not strict, with before and after lines", p,
                     lines({"G21", "G91", "G38.3 Z-20 F100", "G43.1 Z-12.3457", "G91", "G0 Z2",
                            "G90", "G0 Z10"})});
  }
  {
    // Probing away flips both signs: the probe moves to X5.5 and the retract goes back with X-1.
    // The lower case axis comes out as a capital, and a feed of 50.00004 is written as F50.
    intent::Probe p = probe_z();
    p.action = intent::ProbeAction::None;
    p.axis = "x";
    p.toward = false;
    p.distance = 5.5;
    p.feed = 50.00004;
    p.retract = 1;
    cases.push_back({"away from the work, no action", p,
                     lines({"G91", "G38.4 X5.5 F50", "G91", "G0 X-1", "G90"})});
    // The case pushed above holds its own copy of p, so altering p here does not affect it.
    p.strict = false;
    p.value = kNaN;  // not used without an action
    cases.push_back({"away, not strict", p, lines({"G91", "G38.5 X5.5 F50", "G91", "G0 X-1", "G90"})});
  }
  const std::string incomplete = "This probing move is incomplete.";
  // Each broken case changes one field of the valid probe, so a refusal can only come from that
  // field. change is an auto parameter because every lambda passed in has its own type.
  auto broken = [&](std::string name, auto change) {
    intent::Probe p = probe_z();
    change(p);
    cases.push_back({std::move(name), p, refused(incomplete)});
  };
  // Axis A is accepted for a work position but not for a probe, which is limited to X, Y and Z.
  broken("axis A", [](intent::Probe& p) { p.axis = "A"; });
  broken("no axis", [](intent::Probe& p) { p.axis = ""; });
  broken("distance 0", [](intent::Probe& p) { p.distance = 0; });
  broken("negative feed", [](intent::Probe& p) { p.feed = -1; });
  broken("infinite distance", [](intent::Probe& p) { p.distance = kInf; });
  broken("NaN retract", [](intent::Probe& p) { p.retract = kNaN; });
  // The value is checked here because the action is SetZero; with no action the same NaN was
  // accepted above.
  broken("NaN zero value", [](intent::Probe& p) { p.value = kNaN; });
  check(cases, state::MachineState{});
}

// Only a whole $13 assignment is noted, and its value is stored as "0" or "1": "$13=00" gives "0"
// and "$13=65535" gives "1". 65536 is out of range and notes nothing. Spaces around the line are
// ignored, but spaces around the equals sign, a sign, an exponent or a second dot make it no
// match.
TEST(GrblNoteWrittenLine, FollowsAWrittenReportInchesSetting) {
  struct Case {
    std::string line;
    std::optional<std::string> noted;
  };
  const std::vector<Case> cases = {
      {"$13=1", "1"},     {"$13=1.0", "1"},  {"  $13=0  ", "0"}, {"$13=00", "0"},
      {"$13=65535", "1"}, {"$13=65536", std::nullopt}, {"$13 = 1", std::nullopt},
      {"$13=", std::nullopt}, {"$13=-1", std::nullopt}, {"$13=1.2.3", std::nullopt},
      {"$13=1e0", std::nullopt}, {"$130=1", std::nullopt}, {"G0 X1", std::nullopt},
  };
  for (const auto& c : cases) {
    state::Settings s;
    Grbl{}.note_written_line(c.line, s);
    auto it = s.find("$13");
    std::optional<std::string> got;
    if (it != s.end()) got = it->second;
    EXPECT_EQ(got, c.noted) << c.line;
    // Guards against noting another key by mistake, as a prefix match on "$130=1" could do.
    EXPECT_LE(s.size(), 1u);
  }
  // A setting already known is overwritten, so the state follows the latest line written.
  state::Settings s{{"$13", "1"}};
  Grbl{}.note_written_line("$13=0", s);
  EXPECT_EQ(s.at("$13"), "0");
}

// Text and reason are looked up separately by code: 5 and 17 share the text "Setting disabled" but
// have different reasons. Codes 23 to 38 build their text from the number, while 18, 19, 39 and 0
// have none and give "unknown".
TEST(Codes, ErrorTextsAndReasons) {
  using grbl::codes::error_reason;
  using grbl::codes::error_text;
  using grbl::codes::reason_word;
  struct Case {
    std::optional<std::uint32_t> code;
    std::optional<std::string> text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {1, "Expected command letter", "invalidGcode"},
      {3, "Invalid statement", "unsupportedCommand"},
      {5, "Setting disabled", "homingDisabled"},
      {7, "EEPROM read fail. Using defaults", "settingsRestored"},
      {9, "G-code lock", "locked"},
      {10, "Homing not enabled", "softLimitsNeedHoming"},
      {13, "Check Door", "doorOpen"},
      {15, "Travel exceeded", "travelExceeded"},
      {16, "Invalid jog command", "invalidJog"},
      {17, "Setting disabled", "laserModeDisabled"},
      {18, std::nullopt, "unknown"},
      {19, std::nullopt, "unknown"},
      {22, "Undefined feed rate", "invalidGcode"},
      {23, "Invalid gcode ID:23", "invalidGcode"},
      {38, "Invalid gcode ID:38", "invalidGcode"},
      {39, std::nullopt, "unknown"},
      {0, std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    // error_text takes a plain number, so the row without a code can only test the reason.
    if (c.code) {
      EXPECT_EQ(error_text(*c.code), c.text) << *c.code;
    }
    EXPECT_EQ(reason_word(error_reason(c.code)), c.reason) << c.code.value_or(0);
  }
  // These two checks fix the numbers behind the reasons "unknown" and "locked", so reordering the
  // enumeration fails here.
  EXPECT_EQ(static_cast<int>(error_reason(std::nullopt)), 13);
  EXPECT_EQ(static_cast<int>(error_reason(9)), 0);
}

// The same alarm number can mean different things, so the family is part of the lookup: 10 is an
// emergency stop on GrblHal but spindle control on FluidNc. A missing text does not imply an
// unknown reason, as 10 on plain Grbl shows.
TEST(Codes, AlarmTextsAndReasonsByFamily) {
  using grbl::codes::alarm_reason;
  using grbl::codes::alarm_text;
  using grbl::codes::reason_word;
  struct Case {
    Family family;
    std::optional<std::uint32_t> code;
    std::optional<std::string> text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Family::Grbl, 1, "Hard limit", "hardLimit"},
      {Family::Grbl, 4, "Probe fail", "probeAlreadyTriggered"},
      {Family::Grbl, 5, "Probe fail", "probeNoContact"},
      {Family::Grbl, 9, "Homing fail", "homingSwitchNotFound"},
      {Family::Grbl, 10, std::nullopt, "emergencyStop"},
      {Family::Grbl, 11, std::nullopt, "unknown"},
      {Family::Grbl, 0, std::nullopt, "unknown"},
      {Family::Grbl, std::nullopt, std::nullopt, "unknown"},
      {Family::GrblHal, 2, "Soft limit", "softLimit"},
      {Family::GrblHal, 10, "EStop asserted", "emergencyStop"},
      {Family::GrblHal, 11, "Homing required", "unknown"},
      {Family::GrblHal, 12, "Limit switch engaged", "hardLimit"},
      {Family::GrblHal, 15, "Homing fail: second limit switch of an auto-squared axis not found",
       "homingSwitchNotFound"},
      {Family::GrblHal, 18, "Homing fail: bad configuration", "unknown"},
      {Family::GrblHal, 19, std::nullopt, "unknown"},
      {Family::FluidNc, 3, "Abort during cycle", "abortedDuringMotion"},
      {Family::FluidNc, 10, "Spindle control", "unknown"},
      {Family::FluidNc, 14, "Unhomed", "unknown"},
      {Family::FluidNc, 15, "Init", "unknown"},
      {Family::FluidNc, 16, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    if (c.code) {
      EXPECT_EQ(alarm_text(c.family, *c.code), c.text) << int(c.family) << " " << *c.code;
    }
    EXPECT_EQ(reason_word(alarm_reason(c.family, c.code)), c.reason)
        << int(c.family) << " " << c.code.value_or(0);
  }
}

// A code with a known text gives prefix, number and text; otherwise the reply's own text is
// returned unchanged. Alarm 14 is therefore "ALARM:14 (Unhomed)" for FluidNc and just "14" for
// Grbl.
TEST(Codes, ConsoleMessagesOfErrorsAndAlarms) {
  using grbl::codes::alarm_message;
  using grbl::codes::error_message;
  EXPECT_EQ(error_message(reply::Error{"9", 9}), "error:9 (G-code lock)");
  EXPECT_EQ(error_message(reply::Error{"18", 18}), "18");
  EXPECT_EQ(error_message(reply::Error{"Bad number format", std::nullopt}), "Bad number format");
  EXPECT_EQ(alarm_message(Family::Grbl, reply::Alarm{"1", 1}), "ALARM:1 (Hard limit)");
  EXPECT_EQ(alarm_message(Family::FluidNc, reply::Alarm{"14", 14}), "ALARM:14 (Unhomed)");
  EXPECT_EQ(alarm_message(Family::Grbl, reply::Alarm{"14", 14}), "14");
}

}  // namespace
}  // namespace cnc_controller::dialect
