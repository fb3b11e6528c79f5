#pragma once
// What an M6 word means to the controller: passed through, a pause, or a
// manual tool change that moves to a change position, waits for the
// operator, measures the new tool and returns.

#include <string>
#include <variant>
#include <vector>

#include "cnc-gcode/expression/value.hpp"

namespace cnc_controller::toolchange {

namespace method {
// Probe a touch plate and set the work Z zero on it.
struct TouchPlate {
  friend bool operator==(const TouchPlate&, const TouchPlate&) = default;
};
// Probe and set a tool length offset.
struct ToolLengthOffset {
  friend bool operator==(const ToolLengthOffset&, const ToolLengthOffset&) = default;
};
// The operator's own lines.
struct Custom {
  std::vector<std::string> commands;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace method

using ProbeMethod = std::variant<method::TouchPlate, method::ToolLengthOffset, method::Custom>;

// Lengths in millimetres, feed rates in millimetres per minute; positions in
// machine coordinates.
struct ManualToolChange {
  std::string tool_probe_command = "G38.2";
  ProbeMethod probe_method = method::TouchPlate{};
  double tool_change_x = 0, tool_change_y = 0, tool_change_z = 0;
  double tool_probe_x = 0, tool_probe_y = 0, tool_probe_z = 0;
  double tool_probe_distance = 0;
  double tool_probe_feedrate = 0;
  double touch_plate_height = 0;

  // One line of the sequence; `measures` marks the lines that probe the tool
  // and set an offset from the result: when one is refused, the rest of the
  // sequence must not run.
  struct Step {
    std::string text;
    bool measures = false;
  };
  std::vector<Step> macro_steps() const;
  std::vector<std::string> macro_lines() const;
  // The sequence's variables, converted to inches when `inches`.
  cnc_gcode::expression::Object variables(bool inches) const;

  friend bool operator==(const ManualToolChange&, const ManualToolChange&) = default;
};

namespace policy {
struct PassThrough {
  friend bool operator==(const PassThrough&, const PassThrough&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
}  // namespace policy

using Config = std::variant<policy::PassThrough, policy::Pause, ManualToolChange>;

}  // namespace cnc_controller::toolchange
