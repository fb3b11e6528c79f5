#pragma once
// Which $ setting of a Grbl-family controller holds what, and the
// translation between those settings and the normalized view.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cnc-controller/machine_state.hpp"
#include "cnc-controller/settings.hpp"

namespace cnc_controller::dialect::grbl::settings {

// The axes in the order of their index: the bit of the homing direction
// mask and the offset from a per-axis base setting number.
inline constexpr std::string_view kAxes = "XYZABC";

// The index of an axis letter given in either case; -1 when it is not an axis.
int axis_index(std::string_view axis);

// The commands that erase or lose the controller's state, with their explanations.
std::vector<normalized::CommandInfo> destructive_commands();

// One table serves Grbl, grblHAL and FluidNC.
struct SettingNumbers {
  std::string report_inches = "$13";
  std::string soft_limits = "$20";
  std::string hard_limits = "$21";
  std::string homing_cycle = "$22";           // bit 0: homing enabled
  std::string homing_direction_mask = "$23";  // one bit per axis
  std::string spindle_max = "$30";
  std::string spindle_min = "$31";
  std::string laser_mode = "$32";
  unsigned steps_per_mm_base = 100;
  unsigned max_travel_base = 130;

  // What the settings say about the machine. Never fails.
  normalized::Capabilities capabilities(const state::Settings& settings,
                                        const std::vector<normalized::CommandInfo>& destructive) const;

  // The setting lines ("$110=500") that make the changes, in a fixed order;
  // `settings` is read only for the homing bits. The first bad change fails
  // the whole translation.
  std::expected<std::vector<std::string>, normalized::SettingsError> setting_lines(
      const normalized::SettingChanges& changes, const state::Settings& settings) const;
};

}  // namespace cnc_controller::dialect::grbl::settings
