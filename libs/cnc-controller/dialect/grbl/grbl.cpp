/*
 * Translates machine-independent requests into lines of Grbl G-code and system commands, and works
 * out from the controller's replies which firmware family is speaking. A request is dispatched by
 * its type to a helper that either returns the complete lines or refuses, so a request with
 * unusable numbers never yields a partial sequence. Spindle and coolant requests also depend on
 * the settings and modal state passed in. The class code shown keeps nothing itself: the detected
 * family and the tracked settings belong to the caller and are updated through references.
 */
#include "cnc-controller/dialect/grbl/grbl.hpp"

#include <cmath>
#include <algorithm>

#include "cnc-controller/numbers.hpp"
#include "cnc-controller/text.hpp"
#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/white_space.hpp"

namespace cnc_controller::dialect {
namespace {

using grbl::variants::Family;

// The upper-case letter of an axis an intent may name: A, B, C, X, Y, Z in
// either case; none otherwise.
std::optional<char> axis_letter(std::string_view axis) {
  // The length test comes first so that an empty name never reaches axis[0].
  if (axis.size() != 1) return std::nullopt;
  char c = text::to_upper(axis[0]);
  if (c == 'A' || c == 'B' || c == 'C' || c == 'X' || c == 'Y' || c == 'Z') return c;
  return std::nullopt;
}

std::string word(char letter, double value) {
  std::string w(1, letter);
  w += numbers::rounded(value, 4);
  return w;
}

// Any word that is not recognised counts as plain Grbl, so the result is never "undecided".
Family family_of_firmware_word(std::string_view word) {
  if (text::equals_ignoring_case(word, "grblhal")) return Family::GrblHal;
  if (text::equals_ignoring_case(word, "fluidnc")) return Family::FluidNc;
  return Family::Grbl;
}

std::unexpected<Refusal> refuse() { return std::unexpected(Refusal{}); }
std::unexpected<Refusal> refuse(std::string_view message) {
  return std::unexpected(Refusal{std::string(message)});
}

// A positive finite number held by a setting, read by JavaScript rules.
std::optional<double> positive_setting(const state::Settings& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  auto v = cnc_gcode::js::parse_number(it->second);
  // Zero is rejected along with negatives, so a spindle limit set to 0 acts as no limit at all.
  if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
  return v;
}

// Math.round: halves go up.
double round_half_up(double x) {
  // Works for negatives too: 2.5 has floor 2 and a remainder of 0.5, giving 3, while -2.5 has
  // floor -3 and gives -2.
  double r = std::floor(x);
  return (x - r >= 0.5) ? r + 1 : r;
}

// Puts all axes on one line after the head, which must bring its own trailing space. One unknown
// axis or non-finite amount refuses the whole request, since moving or zeroing only some of the
// axes would not be what was asked; jog_line, by contrast, skips such axes.
IntentResult positioned(std::string_view head, const std::vector<AxisAmount>& axes) {
  if (axes.empty()) return refuse();
  std::string line(head);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    auto letter = axis_letter(axes[i].axis);
    if (!letter || !std::isfinite(axes[i].amount)) return refuse();
    if (i > 0) line += ' ';
    line += word(*letter, axes[i].amount);
  }
  return Lines{std::move(line)};
}

IntentResult spindle_on(const intent::SpindleOn& on, const state::Settings& settings) {
  double speed = on.speed;
  // An unusable speed becomes 0 rather than a refusal, and the clamping below still applies to it:
  // with $31 at 100, a request for -5 ends as S100.
  if (!std::isfinite(speed) || speed < 0) speed = 0;
  // The maximum is applied before the minimum, so if the two settings contradict each other the
  // minimum wins. With $30 at 24000, a request for 30000 gives "M3 S24000".
  if (auto max = positive_setting(settings, "$30")) speed = std::min(speed, *max);
  if (auto min = positive_setting(settings, "$31")) speed = std::max(speed, *min);
  speed = round_half_up(speed);
  return Lines{std::string(on.counterclockwise ? "M4" : "M3") + " S" +
               cnc_gcode::js::number_to_string(speed)};
}

// Sends only what changes the current state. A state without a coolant group counts as both off,
// and a request that already matches is refused because there is nothing to send.
IntentResult coolant(const intent::Coolant& want, const state::MachineState& state) {
  bool mist_on = false;
  bool flood_on = false;
  for (const auto& group : state.modal) {
    if (group.name != "coolant") continue;
    for (const auto& w : group.words) {
      if (w == "M7") mist_on = true;
      if (w == "M8") flood_on = true;
    }
    break;
  }
  Lines lines;
  // M9 stops mist and flood together, so when either must go off, the one still wanted has to be
  // started again: with both on and only flood wanted, the lines are M9, M8.
  if ((mist_on && !want.mist) || (flood_on && !want.flood)) {
    lines.emplace_back("M9");
    if (want.mist) lines.emplace_back("M7");
    if (want.flood) lines.emplace_back("M8");
  } else {
    if (want.mist && !mist_on) lines.emplace_back("M7");
    if (want.flood && !flood_on) lines.emplace_back("M8");
  }
  if (lines.empty()) return refuse();
  return lines;
}

// Builds the whole cycle as one list: the caller's lines before, a relative probe move, the
// optional zero or tool length, a relative retract, a return to absolute mode, and the caller's
// lines after. All numbers are checked before any line is built; p.value counts only when an
// action uses it.
IntentResult probe(const intent::Probe& p) {
  auto letter = axis_letter(p.axis);
  // Every number of the sequence must be one Grbl can read, or the moves
  // after a failed word would run with the wrong distances.
  bool complete = letter && (*letter == 'X' || *letter == 'Y' || *letter == 'Z') &&
                  std::isfinite(p.distance) && p.distance > 0 && std::isfinite(p.feed) &&
                  p.feed > 0 && std::isfinite(p.retract) &&
                  (p.action == intent::ProbeAction::None || std::isfinite(p.value));
  if (!complete) return refuse(kProbeIncomplete);

  const char* command = p.toward ? (p.strict ? "G38.2" : "G38.3") : (p.strict ? "G38.4" : "G38.5");
  // Probing toward the work runs in the negative direction and the retract takes the opposite
  // sign. On Z, a distance of 10 and a retract of 2 give a probe move of -10 and then a rapid of
  // +2; probing away swaps both signs.
  const double direction = p.toward ? -1 : 1;

  Lines all = p.before;
  all.emplace_back("G91");
  all.push_back(std::string(command) + " " + word(*letter, direction * p.distance) + " F" +
                numbers::rounded(p.feed, 4));
  // Must come before the retract, while the tool is still where the probe move ended, because G10
  // L20 sets the offset from the current position.
  if (p.action == intent::ProbeAction::SetZero) {
    all.push_back("G10 L20 P0 " + word(*letter, p.value));
  } else if (p.action == intent::ProbeAction::SetToolLength) {
    all.push_back("G43.1 " + word(*letter, p.value));
  }
  // The retract is a distance, not a position, so it needs relative mode; in absolute mode G0
  // would go to that coordinate instead. The G90 that follows means p.after starts in absolute
  // mode.
  all.emplace_back("G91");
  all.push_back("G0 " + word(*letter, -direction * p.retract));
  all.emplace_back("G90");
  all.insert(all.end(), p.after.begin(), p.after.end());

  Lines lines;
  for (auto& line : all) {
    // Drops blank lines, which can come from the caller's before and after lists.
    if (!cnc_gcode::text::trim(line).empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// Updates the family only when a reply says something about it; other replies leave the earlier
// finding in place.
void Grbl::identify(Family& family, const Response& response) const {
  if (auto* m = response.get_if<reply::Message>()) {
    if (m->text.size() >= 9 && m->text.starts_with("FIRMWARE:")) {
      // The prefix has 9 characters and both "grblhal" and "fluidnc" have 7, so only a text of
      // exactly 16 can name either. Any other length means plain Grbl.
      family = m->text.size() == 16 ? family_of_firmware_word(std::string_view(m->text).substr(9))
                                    : Family::Grbl;
    }
  } else if (auto* b = response.get_if<reply::Banner>()) {
    // grblHAL must be the entire firmware name, whereas FluidNC may appear anywhere in the
    // firmware, version or info field. A banner with neither resets the family to plain Grbl.
    if (text::equals_ignoring_case(b->firmware, "grblhal")) {
      family = Family::GrblHal;
    } else if (b->firmware.find("FluidNC") != std::string::npos ||
               b->version.find("FluidNC") != std::string::npos ||
               b->info.find("FluidNC") != std::string::npos ||
               text::equals_ignoring_case(b->firmware, "fluidnc")) {
      family = Family::FluidNc;
    } else {
      family = Family::Grbl;
    }
  } else if (auto* v = response.get_if<reply::Version>()) {
    // Unlike a banner, a version text without the name proves nothing and does not reset the
    // family.
    if (v->text.find("FluidNC") != std::string::npos) family = Family::FluidNc;
  }
}

IntentResult Grbl::intent(const Intent& request, const state::MachineState& state) const {
  // The last branch takes whatever type is left and passes it to probe, so a new kind of intent
  // needs its own branch above it.
  return std::visit(
      [&](const auto& i) -> IntentResult {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, intent::Jog>) {
          auto line = grbl::jog_line(i.axes, i.step, i.feed, i.inches);
          if (!line) return refuse();
          return Lines{std::move(*line)};
        } else if constexpr (std::is_same_v<T, intent::Home>) {
          return Lines{"$H"};
        } else if constexpr (std::is_same_v<T, intent::Unlock>) {
          return Lines{"$X"};
        } else if constexpr (std::is_same_v<T, intent::Sleep>) {
          return Lines{"$SLP"};
        } else if constexpr (std::is_same_v<T, intent::SpindleOn>) {
          return spindle_on(i, state.settings);
        } else if constexpr (std::is_same_v<T, intent::SpindleOff>) {
          return Lines{"M5"};
        } else if constexpr (std::is_same_v<T, intent::Coolant>) {
          return coolant(i, state);
        } else if constexpr (std::is_same_v<T, intent::SetWorkZero>) {
          return positioned("G10 L20 P0 ", i.axes);
        } else if constexpr (std::is_same_v<T, intent::MoveTo>) {
          return positioned("G90 G0 ", i.axes);
        } else if constexpr (std::is_same_v<T, intent::SelectWorkCoordinates>) {
          for (const char* name : {"G54", "G55", "G56", "G57", "G58", "G59"}) {
            // The match is exact and case-sensitive, so "g54" or "G54 " is refused.
            if (i.name == name) return Lines{i.name};
          }
          return refuse(kNotWorkCoordinates);
        } else {
          return probe(i);
        }
      },
      request);
}

// Watches outgoing lines so that the stored $13 follows a write without the settings being read
// again. Lines that set anything else are ignored.
void Grbl::note_written_line(std::string_view line, state::Settings& settings) const {
  std::string_view t = text::trim(line);
  if (!t.starts_with("$13=")) return;
  std::string_view rest = t.substr(4);
  if (rest.empty()) return;
  for (char c : rest) {
    // Only digits and dots pass, so a sign, an exponent or trailing text leaves the stored setting
    // unchanged.
    if (!text::is_digit(c) && c != '.') return;
  }
  auto v = cnc_gcode::js::parse_number(rest);
  if (!v || !(*v >= 0 && *v <= 65535)) return;
  // Stored as a plain flag whatever number was written: "$13=2" is kept as "1" and "$13=0.0" as
  // "0".
  settings.insert_or_assign(std::string("$13"), std::string(1, *v != 0 ? '1' : '0'));
}

}  // namespace cnc_controller::dialect

namespace cnc_controller::dialect::grbl {

// Multiplies each axis amount by the step. Amounts of 1 for X and -1 for Y, a step of 10 and a
// feed of 1000 in millimetres give "$J=G21 G91 X10.0000 Y-10.0000 F1000.000".
std::optional<std::string> jog_line(const std::vector<AxisAmount>& axes, double step, double feed,
                                    bool inches) {
  std::string words;
  for (const auto& a : axes) {
    auto letter = axis_letter(a.axis);
    // An unknown, zero or non-finite axis is left out and the others still jog; only when no axis
    // remains does the check at the end return nothing.
    if (!letter || a.amount == 0 || !std::isfinite(a.amount)) continue;
    double distance = a.amount * step;
    // A step that overflows or is not a number gives no distance Grbl can read.
    if (!std::isfinite(distance)) continue;
    if (!words.empty()) words += ' ';
    words += *letter;
    words += cnc_gcode::js::to_fixed(distance, 4);
  }
  // Written as !(feed > 0) together with the finite test, so zero, negative, infinite and NaN
  // feeds all give no line.
  if (words.empty() || !std::isfinite(feed) || !(feed > 0)) return std::nullopt;
  return "$J=" + std::string(inches ? "G20" : "G21") + " G91 " + words + " F" +
         cnc_gcode::js::to_fixed(feed, 3);
}

}  // namespace cnc_controller::dialect::grbl
