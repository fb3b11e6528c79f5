#pragma once
// The controller's picture of the machine, built only from what the
// controller reports: the merged status, the modal state, the tool, feed and
// spindle words, the firmware version, the $ settings and the bracketed
// parameters. No time, no input or output.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc-controller/dialect/grbl/response.hpp"

namespace cnc_controller::state {

using Settings = std::map<std::string, std::string, std::less<>>;
using Parameters = std::map<std::string, dialect::ParameterValue, std::less<>>;

// The machine's current status, merged from successive status reports.
// Positions and offsets stay in the controller's text, in the units it
// reports them in.
struct Status {
  std::optional<double> planner_blocks;
  std::optional<double> rx_bytes;
  std::optional<double> line_number;
  std::optional<double> feed;
  std::optional<double> speed;
  std::string state;
  std::vector<std::string> mpos{"0.000", "0.000", "0.000"};
  std::vector<std::string> wpos{"0.000", "0.000", "0.000"};
  std::string pins;
  std::vector<double> overrides;  // feed, rapid, spindle percentages
  std::optional<std::vector<std::string>> wco;
  std::optional<std::string> accessories;
  std::optional<std::string> tool_text;
  std::optional<std::string> sd_text;
  std::uint32_t sub_state = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

std::vector<dialect::ModalGroup> default_modal();

struct MachineState {
  Status status;
  std::vector<dialect::ModalGroup> modal = default_modal();
  std::optional<std::string> tool = std::string();
  std::optional<std::string> feed = std::string();
  std::optional<std::string> speed = std::string();
  std::string version;  // firmware version from the last banner
  Settings settings;    // "$110" -> "500.000"
  Parameters parameters;  // "G54", "G92", "TLO", "PRB" -> value

  // Merges one parsed reply into the state. Never fails.
  void apply(const dialect::Response& response);

  // The state word is Run, Jog, Hold or Home.
  bool is_moving() const;
  // The spindle group holds M3 or M4.
  bool is_spindle_on() const;

  friend bool operator==(const MachineState&, const MachineState&) = default;
};

// Derives the positions of the other kind from `positions` and an offset:
// work = machine - offset (sign -1) or machine = work + offset (sign +1).
// Each text keeps as many decimals as its source position had.
std::vector<std::string> shift_positions(const std::vector<std::string>& positions,
                                         const std::vector<std::string>* offset, int sign);

}  // namespace cnc_controller::state

namespace cnc_controller::homing {

// Follows the homing cycle through the reported state words.
struct HomingTracker {
  std::string last_state;
  bool homing = false;  // a homing cycle is running
  bool homed = false;   // the last homing cycle ended in Idle

  // Records a reported state word; true when `homing` or `homed` changed.
  bool active_state_reported(std::string_view state);

  friend bool operator==(const HomingTracker&, const HomingTracker&) = default;
};

}  // namespace cnc_controller::homing
