/*
 * Builds the line sequence for a manual tool change and the variables its bracketed expressions
 * refer to. The lines hold names rather than numbers, so they must be evaluated together with the
 * object from variables(), in the unit system the machine is using. Two M0 stops divide the
 * sequence: one to change the tool, one to restart the spindle before returning.
 */
#include "cnc-controller/toolchange.hpp"

#include "cnc-gcode/js_number.hpp"

namespace cnc_controller::toolchange {

using cnc_gcode::expression::Object;
using cnc_gcode::expression::Value;

std::vector<ManualToolChange::Step> ManualToolChange::macro_steps() const {
  std::vector<Step> s;
  auto add = [&](std::string text, bool measures = false) { s.push_back({std::move(text), measures}); };
  add("%wait");
  add("%_posx=posx");
  add("%_posy=posy");
  add("%_posz=posz");
  // Saved before M5, which would otherwise replace the spindle mode replayed near the end.
  add("%_modal_spindle=modal.spindle");
  add("M5");
  add("G90");
  add("G53 G0 Z[tool_change_z]");
  add("G53 G0 X[tool_change_x] Y[tool_change_y]");
  add("%wait");
  add("%msg Tool Change T[tool]");
  add("M0");
  add("G53 G0 X[tool_probe_x] Y[tool_probe_y]");
  add("G53 G0 Z[tool_probe_z]");
  add("%wait");
  // The relative Z target depends on the height when the line is evaluated: with probe Z -30 and
  // distance 20, mposz -30 gives -20, while mposz 0 gives -50.
  const std::string probe =
      "G91 [tool_probe_command] F[tool_probe_feedrate] Z[tool_probe_z - mposz - tool_probe_distance]";
  if (std::holds_alternative<method::TouchPlate>(probe_method)) {
    add(probe, true);
    add("G10 L20 P[mapWCSToPValue(modal.wcs)] Z[touch_plate_height]", true);
  } else if (std::holds_alternative<method::ToolLengthOffset>(probe_method)) {
    add(probe, true);
    add("%wait 1", true);
    add("G43.1 Z[posz - touch_plate_height]", true);
  } else {
    // An empty list adds nothing, so the sequence goes straight to the retract.
    for (const std::string& c : std::get<method::Custom>(probe_method).commands) add(c, true);
  }
  add("G53 G0 Z[tool_change_z]");
  add("G53 G0 X[tool_change_x] Y[tool_change_y]");
  add("%wait");
  add("%msg Restart Spindle");
  add("M0");
  // The probe line switched to G91; the saved positions are absolute and need G90 again.
  add("G90");
  add("G0 X[_posx] Y[_posy]");
  add("G0 Z[_posz]");
  add("[_modal_spindle]");
  add("%wait 5");
  return s;
}

std::vector<std::string> ManualToolChange::macro_lines() const {
  std::vector<std::string> lines;
  for (Step& s : macro_steps()) lines.push_back(std::move(s.text));
  return lines;
}

Object ManualToolChange::variables(bool inches) const {
  const unsigned decimals = inches ? 4 : 3;
  auto converted = [&](double v) { return inches ? v / 25.4 : v; };
  // Text keeps its trailing zeros: -10 mm becomes "-10.000", or "-0.3937" in inches.
  auto position = [&](double v) { return Value::string(cnc_gcode::js::to_fixed(converted(v), decimals)); };
  auto amount = [&](double v) {
    double c = converted(v);
    // Rounds through text, so a feed of 100 becomes 3.937 in inches; an unparsable result falls
    // back to the unrounded value.
    auto back = cnc_gcode::js::parse_number(cnc_gcode::js::to_fixed(c, decimals));
    return Value::number(back ? *back : c);
  };
  Object vars;
  vars.set("tool_change_x", position(tool_change_x));
  vars.set("tool_change_y", position(tool_change_y));
  vars.set("tool_change_z", position(tool_change_z));
  vars.set("tool_probe_x", position(tool_probe_x));
  vars.set("tool_probe_y", position(tool_probe_y));
  vars.set("tool_probe_z", position(tool_probe_z));
  vars.set("tool_probe_command", Value::string(tool_probe_command));
  vars.set("tool_probe_distance", amount(tool_probe_distance));
  vars.set("tool_probe_feedrate", amount(tool_probe_feedrate));
  vars.set("touch_plate_height", amount(touch_plate_height));
  vars.set("mapWCSToPValue", Value::function(cnc_gcode::expression::value::NativeFunction(
                                 cnc_gcode::expression::value::NativeFunction::Kind::MapWcsToPValue)));
  return vars;
}

}  // namespace cnc_controller::toolchange
