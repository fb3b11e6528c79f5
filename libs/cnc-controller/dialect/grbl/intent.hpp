#pragma once
// What an app asks the machine to do, before the dialect turns it into lines.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cnc_controller::dialect {

// An axis as an app names it (one character, either case) with a number:
// a signed direction factor for a jog, a position or value otherwise.
struct AxisAmount {
  std::string axis;
  double amount = 0;
  friend bool operator==(const AxisAmount&, const AxisAmount&) = default;
};

namespace intent {

struct Jog {
  std::vector<AxisAmount> axes;  // factor of the step per axis
  double step = 0;
  double feed = 0;
  bool inches = false;
  friend bool operator==(const Jog&, const Jog&) = default;
};
struct Home {
  friend bool operator==(const Home&, const Home&) = default;
};
struct Unlock {
  friend bool operator==(const Unlock&, const Unlock&) = default;
};
struct Sleep {
  friend bool operator==(const Sleep&, const Sleep&) = default;
};
struct SpindleOn {
  double speed = 0;
  bool counterclockwise = false;
  friend bool operator==(const SpindleOn&, const SpindleOn&) = default;
};
struct SpindleOff {
  friend bool operator==(const SpindleOff&, const SpindleOff&) = default;
};
struct Coolant {
  bool mist = false;
  bool flood = false;
  friend bool operator==(const Coolant&, const Coolant&) = default;
};
struct SetWorkZero {
  std::vector<AxisAmount> axes;
  friend bool operator==(const SetWorkZero&, const SetWorkZero&) = default;
};
struct MoveTo {
  std::vector<AxisAmount> axes;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct SelectWorkCoordinates {
  std::string name;  // G54 .. G59
  friend bool operator==(const SelectWorkCoordinates&, const SelectWorkCoordinates&) = default;
};

// What a probe that touched does with the axis.
enum class ProbeAction : std::uint8_t { SetZero = 0, SetToolLength = 1, None = 2 };

struct Probe {
  ProbeAction action = ProbeAction::None;
  double value = 0;                 // the work position or tool length at the touch
  std::vector<std::string> before;  // lines sent first
  std::vector<std::string> after;   // lines sent last
  std::string axis;                 // X, Y or Z, either case
  double distance = 0;
  double feed = 0;
  double retract = 0;
  bool toward = true;   // probe in the negative direction of the axis
  bool strict = true;   // an error when the probe does not touch
  friend bool operator==(const Probe&, const Probe&) = default;
};

}  // namespace intent

using Intent = std::variant<intent::Jog, intent::Home, intent::Unlock, intent::Sleep,
                            intent::SpindleOn, intent::SpindleOff, intent::Coolant,
                            intent::SetWorkZero, intent::MoveTo, intent::SelectWorkCoordinates,
                            intent::Probe>;

// Why an intent gave no lines: with a sentence for the app, or without one
// when its arguments cannot be turned into words.
struct Refusal {
  std::optional<std::string> message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace cnc_controller::dialect
