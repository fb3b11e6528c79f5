/*
 * Checks the translation of $ settings in both directions, and the number helpers under it.
 * Settings text is turned into capabilities, requested changes are turned into $ lines or an error
 * sentence, and raw pairs are validated without that translation. The order of the lines is part
 * of what is expected, as are the bits that a change must leave alone.
 */
#include "cnc-controller/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "cnc-controller/dialect/grbl/setting_numbers.hpp"
#include "cnc-controller/numbers.hpp"

namespace cnc_controller {
namespace {

using dialect::grbl::settings::SettingNumbers;
using normalized::AxisFlag;
using normalized::AxisNumber;
using normalized::Capabilities;
using normalized::SettingChanges;
using Lines = std::vector<std::string>;

// Pairs the given settings with the Grbl list of destructive commands, so that each test states
// only its settings.
Capabilities caps(const state::Settings& s) {
  return SettingNumbers{}.capabilities(s, dialect::grbl::settings::destructive_commands());
}

TEST(SettingNumbers, CapabilitiesFromTheSettings) {
  Capabilities c = caps({{"$13", "0"},
                         {"$20", "1"},
                         {"$21", "0"},
                         {"$22", "3"},
                         {"$23", "5"},
                         {"$30", "24000"},
                         {"$32", "1"},
                         {"$100", "80.000"},
                         {"$101", "80.000"},
                         {"$102", "400.000"},
                         {"$130", "300.000"},
                         {"$132", "-80.5"}});
  // $31 is not given, so the lower end of the range is 0.
  EXPECT_EQ(c.spindle, (normalized::SpindleRange{0, 24000}));
  EXPECT_EQ(c.reported_units, false);
  EXPECT_EQ(c.soft_limits, true);
  EXPECT_EQ(c.hard_limits, false);
  // Bit 0 of $22 decides: 3 has it set. The next test gives 2, where it is clear, and expects
  // false.
  EXPECT_EQ(c.homing_enabled, true);
  EXPECT_EQ(c.laser_mode, true);
  EXPECT_EQ(c.steps_per_mm, (std::vector<AxisNumber>{{'X', 80}, {'Y', 80}, {'Z', 400}}));
  // $131 is not given, so Y is left out and not listed as 0; a negative travel is passed on as it
  // stands.
  EXPECT_EQ(c.max_travel, (std::vector<AxisNumber>{{'X', 300}, {'Z', -80.5}}));
  // 5 is binary 101: bit 0 is X, bit 1 is Y and bit 2 is Z, so X and Z are inverted.
  EXPECT_EQ(c.homing_direction_inverted,
            (std::vector<AxisFlag>{{'X', true}, {'Y', false}, {'Z', true}}));
  ASSERT_EQ(c.destructive_commands.size(), 2u);
  EXPECT_EQ(c.destructive_commands[0].command, "$RST");
  EXPECT_EQ(c.destructive_commands[1].command, "$SLP");
  EXPECT_EQ(c.destructive_commands[1].explanation,
            "Puts the controller to sleep: it ignores every command until it is reset or power-cycled.");
}

TEST(SettingNumbers, MissingOrUnreadableSettingsLeaveFieldsAbsent) {
  // With no settings at all the fields are absent, not false or zero, so an app can tell "unknown"
  // from "off".
  Capabilities none = caps({});
  EXPECT_FALSE(none.spindle);
  EXPECT_FALSE(none.steps_per_mm);
  EXPECT_FALSE(none.max_travel);
  EXPECT_FALSE(none.homing_direction_inverted);
  EXPECT_FALSE(none.homing_enabled);
  EXPECT_FALSE(none.reported_units);

  // $31 without $30 gives no spindle; 80. and abc are not numbers.
  Capabilities c = caps({{"$31", "100"}, {"$100", "80."}, {"$101", "abc"}, {"$102", " 400 "},
                         {"$23", "2"}, {"$22", "2"}, {"$13", "1.0"}});
  EXPECT_FALSE(c.spindle);
  // Blanks around a number are accepted, so " 400 " is read. One unreadable axis does not spoil
  // the others.
  EXPECT_EQ(c.steps_per_mm, (std::vector<AxisNumber>{{'Z', 400}}));
  // Flags are given only for axes with a readable steps value, here Z. The mask 2 has only the Y
  // bit, so Z is not inverted.
  EXPECT_EQ(c.homing_direction_inverted, (std::vector<AxisFlag>{{'Z', false}}));
  EXPECT_EQ(c.homing_enabled, false);
  // The value is read as a number and not compared as text, so "1.0" counts as 1.
  EXPECT_EQ(c.reported_units, true);

  // $23 without any steps settings: flags for X, Y, Z; a negative mask wraps.
  Capabilities d = caps({{"$23", "-1"}, {"$30", "1000"}, {"$31", "10"}});
  // As an unsigned 32-bit number -1 has every bit set, so all three axes are inverted.
  EXPECT_EQ(d.homing_direction_inverted,
            (std::vector<AxisFlag>{{'X', true}, {'Y', true}, {'Z', true}}));
  EXPECT_EQ(d.spindle, (normalized::SpindleRange{10, 1000}));
}

// The changes are applied over `settings`, the current values, which matter for $22 and $23
// because only some of their bits change.
struct LinesCase {
  std::string name;
  SettingChanges changes;
  state::Settings settings;
  Lines lines;
};

TEST(SettingNumbers, ChangesBecomeLinesInTheirFixedOrder) {
  std::vector<LinesCase> cases;
  cases.push_back({"nothing", {}, {}, {}});
  {
    SettingChanges c;
    c.soft_limits = true;
    c.max_travel = {{{"X", 300}}};
    // The new travel is in place before soft limits are switched on. Switching off goes the other
    // way, before the travel changes.
    cases.push_back({"soft limits on come last", c, {}, {"$130=300", "$20=1"}});
    c.soft_limits = false;
    cases.push_back({"soft limits off come first", c, {}, {"$20=0", "$130=300"}});
  }
  {
    SettingChanges c;
    c.homing_enabled = false;
    // 3 is binary 11; clearing bit 0 leaves 2.
    cases.push_back({"homing off keeps the other bits", c, {{"$22", "3"}}, {"$22=2"}});
    cases.push_back({"homing off without a setting", c, {}, {"$22=0"}});
    c.homing_enabled = true;
    cases.push_back({"homing on without a setting", c, {}, {"$22=1"}});
    // A current value that is not a number counts as 0, so only bit 0 is set in the result.
    cases.push_back({"homing on over an unreadable value", c, {{"$22", "x"}}, {"$22=1"}});
  }
  {
    SettingChanges c;
    c.homing_direction_inverted = {{{"x", true}, {"Z", true}, {"A", false}}};
    // 9 is binary 1001, the X and A bits. Keeping X, setting Z and clearing A gives 0101, which is
    // 5. The lower-case x names the same axis as X.
    cases.push_back({"direction mask from the current one", c, {{"$23", "9"}}, {"$23=5"}});
  }
  {
    SettingChanges c;
    // Lines follow the order in which the axes were asked for, so C, at $105, comes before Z, at
    // $102. Negative zero is written as 0, without a sign.
    c.steps_per_mm = {{{"x", 80}, {"y", 26.6666}, {"C", 0.1}, {"z", -0.0}}};
    cases.push_back({"per-axis numbers rounded to 3 places",
                     c,
                     {},
                     {"$100=80", "$101=26.667", "$105=0.1", "$102=0"}});
  }
  {
    SettingChanges c;
    c.laser_mode = true;
    c.reported_units = true;
    c.hard_limits = false;
    // Rounding to three places makes this 24000; a minimum of 0 is a real value and still gets its
    // $31 line.
    c.spindle = normalized::SpindleChange{0, 24000.0004};
    c.max_travel = {{{"Y", 200}}};
    c.steps_per_mm = {{{"A", 1000}}};
    c.homing_direction_inverted = {{{"Y", true}}};
    c.homing_enabled = true;
    c.soft_limits = true;
    // The fields above are set in a different order on purpose of the check: the lines follow a
    // fixed order, with soft limits last because they are switched on.
    cases.push_back({"every change",
                     c,
                     {},
                     {"$21=0", "$22=1", "$23=2", "$103=1000", "$131=200", "$13=1", "$30=24000",
                      "$31=0", "$32=1", "$20=1"}});
  }
  for (const auto& c : cases) {
    auto got = SettingNumbers{}.setting_lines(c.changes, c.settings);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.lines) << c.name;
  }
}

// No current settings are needed here, since each case is refused for the requested values alone.
struct ErrorCase {
  std::string name;
  SettingChanges changes;
  std::string text;
};

TEST(SettingNumbers, BadChangesAreRefusedWithTheirSentence) {
  std::vector<ErrorCase> cases;
  {
    SettingChanges c;
    // X is valid, but the unknown axis after it refuses the whole request. The sentence repeats
    // the axis as it was given, in lower case.
    c.steps_per_mm = {{{"X", 80}, {"q", 80}}};
    cases.push_back({"unknown axis", c, "stepsPerMM has no axis q."});
  }
  {
    SettingChanges c;
    // Both letters are axes, but an axis name must be a single character.
    c.homing_direction_inverted = {{{"XY", true}}};
    cases.push_back({"two characters", c, "homingDirectionInverted has no axis XY."});
  }
  {
    SettingChanges c;
    c.max_travel = {{{"X", -1}}};
    cases.push_back({"negative", c, "maxTravel must be a number of 0 or more."});
    // NaN compares false with every number, so a test for "less than 0" alone would not catch it.
    c.max_travel = {{{"X", std::nan("")}}};
    cases.push_back({"NaN", c, "maxTravel must be a number of 0 or more."});
    c.max_travel = {{{"X", INFINITY}}};
    cases.push_back({"infinite", c, "maxTravel must be a number of 0 or more."});
  }
  {
    SettingChanges c;
    c.soft_limits = false;  // a line before the error is not returned either
    c.spindle = normalized::SpindleChange{std::nullopt, -5};
    cases.push_back({"spindle max", c, "spindle.max must be a number of 0 or more."});
    // The maximum is valid here, so the error must name the minimum; in the case before, the
    // minimum was absent.
    c.spindle = normalized::SpindleChange{-1, 100};
    cases.push_back({"spindle min", c, "spindle.min must be a number of 0 or more."});
  }
  for (const auto& c : cases) {
    auto got = SettingNumbers{}.setting_lines(c.changes, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(normalized::SettingsError::machine_moving().text(),
            "The machine must be stopped to change its settings.");
}

TEST(RawSettingLines, AcceptsOnlyNumberedSettingsWithPlainNumbers) {
  // A leading minus is part of a plain number at this level; the rule of 0 or more belongs to the
  // translated changes.
  auto ok = settings::raw_setting_lines({{"$110", "500"}, {"$111", "500.5"}, {"$1", "-2"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Lines{"$110=500", "$111=500.5", "$1=-2"}));
  // An empty list is valid and gives no lines, not an error.
  EXPECT_EQ(settings::raw_setting_lines({}), Lines{});

  // Each pair breaks one rule, among them four digits, a letter in the key, an exponent, blanks
  // around the value, a missing dollar sign, an empty value, a point with no digit after it and a
  // plus sign.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"$1000", "5"}, {"$N0", "G54"}, {"$110", "5e2"}, {"$110", " 500"}, {"$110", "500 "},
      {"$", "1"},     {"110", "5"},   {"$110", ""},    {"$110", "1."},   {"$110", "+1"},
      {"$1a", "1"}};
  for (const auto& pair : bad) {
    // The valid pair in front shows that lines already built are not returned when a later pair is
    // refused.
    auto got = settings::raw_setting_lines({{"$1", "1"}, pair});
    ASSERT_FALSE(got) << pair.first << "=" << pair.second;
    EXPECT_EQ(got.error().text(), "These are not controller settings.");
  }
}

TEST(Numbers, SettingNumberTextAndUnsignedConversion) {
  EXPECT_EQ(numbers::setting_number("0.010"), 0.01);
  // Blanks around the number are accepted here, while raw_setting_lines refuses " 500".
  EXPECT_EQ(numbers::setting_number(" -5 "), -5);
  for (const char* t : {"1.", ".5", "1e3", "+1", "", "-", "1.2.3", "0x10"}) {
    EXPECT_FALSE(numbers::setting_number(t)) << t;
  }
  EXPECT_EQ(numbers::to_uint32(-1), 4294967295u);
  // The fraction is cut off and the rest is taken modulo 4294967296, which leaves 1. In the same
  // way -2.7 becomes -2 and wraps to 4294967294.
  EXPECT_EQ(numbers::to_uint32(4294967297.5), 1u);
  EXPECT_EQ(numbers::to_uint32(-2.7), 4294967294u);
  // NaN and infinity have no remainder to take, so they give 0.
  EXPECT_EQ(numbers::to_uint32(NAN), 0u);
  EXPECT_EQ(numbers::to_uint32(INFINITY), 0u);
  EXPECT_EQ(numbers::rounded(1.23456, 4), "1.2346");
  EXPECT_EQ(numbers::rounded(2, 4), "2");
  // The value rounds to zero, and the text must not keep the minus sign.
  EXPECT_EQ(numbers::rounded(-0.00001, 4), "0");
  EXPECT_EQ(numbers::rounded(1e21, 3), "1e+21");
}

}  // namespace
}  // namespace cnc_controller
