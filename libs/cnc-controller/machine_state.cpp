/*
 * Folds parsed replies into one picture of the machine and follows the homing cycle through its
 * state words. MachineState::apply picks the action by reply type, and reply types it does not
 * list change nothing. Status reports go through merge_status, which works out the position kind
 * that was not reported and then merges each field by its own rule. HomingTracker is separate: it
 * compares each state word with the one before it.
 */
#include "cnc-controller/machine_state.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "cnc-controller/text.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_controller::state {
namespace {

// Unreadable text becomes NaN, which carries through the arithmetic into the derived position
// instead of passing for 0.
double number_or_nan(std::string_view s) {
  return cnc_gcode::js::parse_number(s).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Digits after the last '.', or 0 when there is no '.' or anything but digits follows it.
unsigned decimals_of(std::string_view s) {
  std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = s.substr(dot + 1);
  for (char c : frac) {
    if (!text::is_digit(c)) return 0;
  }
  return static_cast<unsigned>(frac.size());
}

template <class T>
void replace_if(std::optional<T>& target, const std::optional<T>& source) {
  if (source) target = source;
}

void merge_status(Status& s, const dialect::StatusReport& r) {
  // An offset in the report goes ahead of the cached one, since it belongs to the same positions.
  // With neither, the pointer is null and positions are copied across unshifted.
  const std::vector<std::string>* offset = r.wco ? &*r.wco : (s.wco ? &*s.wco : nullptr);
  if (r.mpos && r.wpos) {
    s.mpos = *r.mpos;
    s.wpos = *r.wpos;
  } else if (r.mpos) {
    s.mpos = *r.mpos;
    s.wpos = shift_positions(*r.mpos, offset, -1);
  } else if (r.wpos) {
    s.wpos = *r.wpos;
    s.mpos = shift_positions(*r.wpos, offset, +1);
  }

  s.state = r.state;
  s.sub_state = r.sub_state;
  replace_if(s.wco, r.wco);
  // The two counters are replaced as a pair: a report with only one of them clears the other, so
  // an old count never stands beside a new one.
  if (r.planner_blocks || r.rx_bytes) {
    s.planner_blocks = r.planner_blocks;
    s.rx_bytes = r.rx_bytes;
  }
  replace_if(s.line_number, r.line_number);
  replace_if(s.feed, r.feed);
  replace_if(s.speed, r.speed);
  // Replaced even when empty, because a report without pins means that none is active; sd_text
  // below is likewise overwritten each time.
  s.pins = r.pins;
  if (r.overrides) s.overrides = *r.overrides;
  replace_if(s.accessories, r.accessories);
  replace_if(s.tool_text, r.tool_text);
  s.sd_text = r.sd_text;
}

}  // namespace

std::vector<dialect::ModalGroup> default_modal() {
  return {{"motion", {"G0"}},   {"wcs", {"G54"}},      {"plane", {"G17"}},
          {"units", {"G21"}},   {"distance", {"G90"}}, {"feedrate", {"G94"}},
          {"program", {"M0"}},  {"spindle", {"M5"}},   {"coolant", {"M9"}}};
}

std::vector<std::string> shift_positions(const std::vector<std::string>& positions,
                                         const std::vector<std::string>* offset, int sign) {
  // An offset that does not cover every axis is not used at all.
  const bool usable = offset && offset->size() >= positions.size();
  std::vector<std::string> out;
  out.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    double p = number_or_nan(positions[i]);
    double o = usable ? number_or_nan((*offset)[i]) : 0.0;
    // Formatting to the source's decimals hides binary rounding: "0.300" less "0.100" gives
    // "0.200". "11.50" less "1.000" gives "10.50", as the offset's own decimals do not count.
    out.push_back(cnc_gcode::js::to_fixed(p + sign * o, decimals_of(positions[i])));
  }
  return out;
}

void MachineState::apply(const dialect::Response& response) {
  using namespace dialect::reply;
  std::visit(
      [this](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Alarm>) {
          status.state = "Alarm";
        } else if constexpr (std::is_same_v<T, Banner>) {
          version = r.version;
        } else if constexpr (std::is_same_v<T, Setting>) {
          settings.insert_or_assign(r.key, r.value);
        } else if constexpr (std::is_same_v<T, Parameter>) {
          parameters.insert_or_assign(r.name, r.value);
        } else if constexpr (std::is_same_v<T, ParserState>) {
          // The report replaces all four fields, so a group or word it leaves out becomes absent
          // and is not kept from before.
          modal = r.state.modal;
          tool = r.state.tool;
          feed = r.state.feed;
          speed = r.state.speed;
        } else if constexpr (std::is_same_v<T, dialect::reply::Status>) {
          merge_status(status, *r.report);
        }
      },
      response.value);
}

bool MachineState::is_moving() const {
  const std::string& s = status.state;
  return s == "Run" || s == "Jog" || s == "Hold" || s == "Home";
}

bool MachineState::is_spindle_on() const {
  for (const auto& group : modal) {
    if (group.name != "spindle") continue;
    for (const auto& w : group.words) {
      if (w == "M3" || w == "M4") return true;
    }
    // The first spindle group decides.
    return false;
  }
  return false;
}

}  // namespace cnc_controller::state

namespace cnc_controller::homing {

bool HomingTracker::active_state_reported(std::string_view state) {
  // Stored before any return, so every word is remembered, including those that change neither
  // flag.
  std::string previous = std::exchange(last_state, std::string(state));
  if (state == "Home") {
    bool changed = !homing;
    // `homed` is left alone here and keeps the result of the previous cycle until this one ends.
    homing = true;
    return changed;
  }
  if (state == "Alarm") {
    bool changed = homing || homed;
    homing = false;
    homed = false;
    return changed;
  }
  if (previous == "Home") {
    bool was_homing = homing;
    // Only the first word after Home settles the result: Idle means homed, and another word such
    // as Hold does not.
    bool now_homed = (state == "Idle");
    bool changed = was_homing || now_homed != homed;
    homed = now_homed;
    homing = false;
    return changed;
  }
  return false;
}

}  // namespace cnc_controller::homing
