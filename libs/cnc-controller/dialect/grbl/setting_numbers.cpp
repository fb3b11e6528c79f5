/*
 * Translates in both directions between a map of `$` settings held as text and the normalized view
 * of the machine. Reading goes through one lookup that gives nothing for an absent key, which
 * keeps "not reported" apart from 0 or off. Writing turns the requested changes into `key=value`
 * lines. The homing cycle and homing direction values are bit masks, so they are rebuilt from the
 * current settings, while the other lines come from the change alone. The first bad axis or number
 * ends the translation, and the lines gathered so far are dropped with it.
 */
#include "cnc-controller/dialect/grbl/setting_numbers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cnc-controller/numbers.hpp"
#include "cnc-controller/text.hpp"

namespace cnc_controller::dialect::grbl::settings {
namespace {

using normalized::SettingsError;

std::optional<double> read(const state::Settings& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return numbers::setting_number(it->second);
}

// Any number other than 0 counts as on, and an absent key stays nullopt instead of turning into
// false.
std::optional<bool> read_flag(const state::Settings& settings, std::string_view key) {
  auto v = read(settings, key);
  if (!v) return std::nullopt;
  return *v != 0;
}

// Axes without a setting are skipped, so positions in the result do not match kAxes and each entry
// carries its own letter: with base 100 and only $100 and $102 present, it holds X and Z. When no
// axis has a value the result is nullopt, not an empty list.
std::optional<std::vector<normalized::AxisNumber>> per_axis(const state::Settings& settings,
                                                            unsigned base) {
  std::vector<normalized::AxisNumber> out;
  for (std::size_t i = 0; i < kAxes.size(); ++i) {
    if (auto v = read(settings, fmt::format("${}", base + i))) out.push_back({kAxes[i], *v});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An absent setting reads as 0, so the bits a change does not touch are kept only when the setting
// is in the map.
std::uint32_t current_mask(const state::Settings& settings, std::string_view key) {
  auto v = read(settings, key);
  return v ? numbers::to_uint32(*v) : 0;
}

const char* flag_text(bool on) { return on ? "1" : "0"; }

// A per-axis or spindle value: finite and not below 0 (-0 passes).
bool acceptable(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

int axis_index(std::string_view axis) {
  // Tested before axis[0] is read, so an empty text is never indexed and "XY" is refused instead
  // of being taken for X. "y" gives 1.
  if (axis.size() != 1) return -1;
  std::size_t i = kAxes.find(text::to_upper(axis[0]));
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

std::vector<normalized::CommandInfo> destructive_commands() {
  return {
      {"$RST",
       "Erases settings stored in the controller (steps/mm, travel, homing, work offsets) and "
       "restores its defaults. The machine may need to be set up again."},
      {"$SLP", "Puts the controller to sleep: it ignores every command until it is reset or "
               "power-cycled."},
  };
}

normalized::Capabilities SettingNumbers::capabilities(
    const state::Settings& settings, const std::vector<normalized::CommandInfo>& destructive) const {
  normalized::Capabilities c;
  if (auto max = read(settings, spindle_max)) {
    // A range needs the maximum; a missing minimum counts as 0.
    c.spindle = normalized::SpindleRange{read(settings, spindle_min).value_or(0), *max};
  }
  c.reported_units = read_flag(settings, report_inches);
  c.laser_mode = read_flag(settings, laser_mode);
  c.soft_limits = read_flag(settings, soft_limits);
  c.hard_limits = read_flag(settings, hard_limits);
  // Only bit 0 says whether homing is on, so read_flag would not do here: a value of 3 gives true,
  // but 2 gives false.
  if (auto v = read(settings, homing_cycle)) c.homing_enabled = (numbers::to_uint32(*v) & 1u) != 0;
  c.steps_per_mm = per_axis(settings, steps_per_mm_base);
  c.max_travel = per_axis(settings, max_travel_base);
  if (auto v = read(settings, homing_direction_mask)) {
    std::uint32_t mask = numbers::to_uint32(*v);
    std::vector<normalized::AxisFlag> flags;
    auto add = [&](char axis) {
      auto bit = kAxes.find(axis);
      flags.push_back({axis, ((mask >> bit) & 1u) != 0});
    };
    // The mask does not tell which axes exist, so those with a steps setting are listed, or X, Y
    // and Z when there are none. This relies on steps_per_mm being filled in above. A mask of 5
    // (binary 101) marks X and Z as inverted and Y as not.
    if (c.steps_per_mm) {
      for (const auto& a : *c.steps_per_mm) add(a.axis);
    } else {
      for (char a : std::string_view("XYZ")) add(a);
    }
    c.homing_direction_inverted = std::move(flags);
  }
  c.destructive_commands = destructive;
  return c;
}

std::expected<std::vector<std::string>, SettingsError> SettingNumbers::setting_lines(
    const normalized::SettingChanges& changes, const state::Settings& settings) const {
  std::vector<std::string> lines;
  auto line = [&](std::string_view key, std::string_view value) {
    lines.push_back(fmt::format("{}={}", key, value));
  };

  // Soft limits go off before everything else and on after everything else, because Grbl refuses
  // them while homing is disabled. Turning on both homing and soft limits therefore gives the $22
  // line ahead of the $20 line.
  if (changes.soft_limits == false) line(soft_limits, "0");
  if (changes.hard_limits) line(hard_limits, flag_text(*changes.hard_limits));
  if (changes.homing_enabled) {
    // Changes bit 0 and keeps the rest: 5 becomes 4 when homing is disabled, and 4 becomes 5 when
    // it is enabled.
    std::uint32_t v = current_mask(settings, homing_cycle) & ~1u;
    if (*changes.homing_enabled) v |= 1u;
    line(homing_cycle, fmt::format("{}", v));
  }
  if (changes.homing_direction_inverted) {
    std::uint32_t mask = current_mask(settings, homing_direction_mask);
    for (const auto& change : *changes.homing_direction_inverted) {
      int i = axis_index(change.axis);
      // Must come before the shifts below, as shifting by a negative count is undefined. The
      // changes gather in one mask and give one line: from 1, Y on gives 3, then X off gives 2.
      if (i < 0) return std::unexpected(SettingsError::unknown_axis("homingDirectionInverted", change.axis));
      if (change.value) mask |= (1u << i);
      else mask &= ~(1u << i);
    }
    line(homing_direction_mask, fmt::format("{}", mask));
  }
  // Returns the error, or nullopt on success; an absent list is a success that adds no line. With
  // base 130, a change to Y becomes $131.
  auto axis_lines = [&](const std::optional<std::vector<normalized::AxisNumberChange>>& list,
                        unsigned base, const char* name) -> std::optional<SettingsError> {
    if (!list) return std::nullopt;
    for (const auto& change : *list) {
      int i = axis_index(change.axis);
      if (i < 0) return SettingsError::unknown_axis(name, change.axis);
      if (!acceptable(change.value)) return SettingsError::negative_number(name);
      line(fmt::format("${}", base + static_cast<unsigned>(i)), numbers::rounded(change.value, 3));
    }
    return std::nullopt;
  };
  if (auto e = axis_lines(changes.steps_per_mm, steps_per_mm_base, "stepsPerMM")) return std::unexpected(*e);
  if (auto e = axis_lines(changes.max_travel, max_travel_base, "maxTravel")) return std::unexpected(*e);
  if (changes.reported_units) line(report_inches, flag_text(*changes.reported_units));
  if (changes.spindle) {
    // Either bound can be changed without the other.
    if (auto max = changes.spindle->max) {
      if (!acceptable(*max)) return std::unexpected(SettingsError::negative_number("spindle.max"));
      line(spindle_max, numbers::rounded(*max, 3));
    }
    if (auto min = changes.spindle->min) {
      if (!acceptable(*min)) return std::unexpected(SettingsError::negative_number("spindle.min"));
      line(spindle_min, numbers::rounded(*min, 3));
    }
  }
  if (changes.laser_mode) line(laser_mode, flag_text(*changes.laser_mode));
  if (changes.soft_limits == true) line(soft_limits, "1");
  return lines;
}

}  // namespace cnc_controller::dialect::grbl::settings
