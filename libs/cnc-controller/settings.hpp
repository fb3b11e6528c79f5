#pragma once
// The normalized view of a controller's $ settings that the apps see, the
// changes they ask for, and the errors of translating between the two.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cnc_controller::normalized {

struct SpindleRange {
  double min = 0;
  double max = 0;
  friend bool operator==(const SpindleRange&, const SpindleRange&) = default;
};

struct AxisNumber {
  char axis = 'X';  // X, Y, Z, A, B, C
  double value = 0;
  friend bool operator==(const AxisNumber&, const AxisNumber&) = default;
};

struct AxisFlag {
  char axis = 'X';
  bool value = false;
  friend bool operator==(const AxisFlag&, const AxisFlag&) = default;
};

// A command that changes or loses the controller's state, with what it does.
struct CommandInfo {
  std::string command;
  std::string explanation;
  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

// What the $ settings say about the machine; a field is absent when its
// setting is missing or is not a number.
struct Capabilities {
  std::optional<SpindleRange> spindle;
  std::vector<CommandInfo> destructive_commands;
  std::optional<std::vector<AxisFlag>> homing_direction_inverted;
  std::optional<std::vector<AxisNumber>> steps_per_mm;
  std::optional<std::vector<AxisNumber>> max_travel;
  std::optional<bool> reported_units;  // true: reports in inches
  std::optional<bool> laser_mode;
  std::optional<bool> homing_enabled;
  std::optional<bool> soft_limits;
  std::optional<bool> hard_limits;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// An axis as an app names it: one character, either case. Only X, Y, Z, A,
// B and C (or their lower-case forms) are axes.
struct AxisNumberChange {
  std::string axis;
  double value = 0;
  friend bool operator==(const AxisNumberChange&, const AxisNumberChange&) = default;
};

struct AxisFlagChange {
  std::string axis;
  bool value = false;
  friend bool operator==(const AxisFlagChange&, const AxisFlagChange&) = default;
};

struct SpindleChange {
  std::optional<double> min;
  std::optional<double> max;
  friend bool operator==(const SpindleChange&, const SpindleChange&) = default;
};

// What an app asks to change; every part optional.
struct SettingChanges {
  std::optional<SpindleChange> spindle;
  std::optional<std::vector<AxisFlagChange>> homing_direction_inverted;
  std::optional<std::vector<AxisNumberChange>> steps_per_mm;
  std::optional<std::vector<AxisNumberChange>> max_travel;
  std::optional<bool> reported_units;
  std::optional<bool> laser_mode;
  std::optional<bool> homing_enabled;
  std::optional<bool> soft_limits;
  std::optional<bool> hard_limits;
  friend bool operator==(const SettingChanges&, const SettingChanges&) = default;
};

class SettingsError {
 public:
  enum class Kind : std::uint8_t {
    UnknownAxis = 0,
    NegativeNumber = 1,
    NotControllerSettings = 2,
    MachineMoving = 3,
  };

  static SettingsError unknown_axis(std::string name, std::string axis) {
    return SettingsError(Kind::UnknownAxis, std::move(name), std::move(axis));
  }
  static SettingsError negative_number(std::string name) {
    return SettingsError(Kind::NegativeNumber, std::move(name), {});
  }
  static SettingsError not_controller_settings() {
    return SettingsError(Kind::NotControllerSettings, {}, {});
  }
  static SettingsError machine_moving() { return SettingsError(Kind::MachineMoving, {}, {}); }

  Kind kind() const { return kind_; }
  // The setting name ("stepsPerMM", "maxTravel", "homingDirectionInverted",
  // "spindle.max", "spindle.min"), empty for the kinds without one.
  const std::string& name() const { return name_; }
  // The axis as given, for UnknownAxis.
  const std::string& axis() const { return axis_; }
  // The sentence the apps show.
  std::string text() const;

  friend bool operator==(const SettingsError&, const SettingsError&) = default;

 private:
  SettingsError(Kind kind, std::string name, std::string axis)
      : kind_(kind), name_(std::move(name)), axis_(std::move(axis)) {}
  Kind kind_;
  std::string name_;
  std::string axis_;
};

}  // namespace cnc_controller::normalized

namespace cnc_controller::settings {

using Lines = std::vector<std::string>;

// Checks raw (key, value) pairs from an app: a key of '$' and one to three
// digits, a value that is a plain number without blanks around it. Gives the
// lines key=value in order, or NotControllerSettings for the first bad pair.
std::expected<Lines, normalized::SettingsError> raw_setting_lines(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace cnc_controller::settings
