/*
 * Works out the state a G-code program has reached before a given line and writes the lines that
 * bring the machine back to it. The words of a line are folded into a ModalState, the preamble
 * turns that state into G-code, and the fingerprint hashes the resulting plan with its inputs.
 * Lines must be applied in program order to the same state, because a mode or position holds until
 * a later word changes it. Both steps collect warnings, and equal ones are kept once.
 */
#include "server/machine/resume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/line.hpp"
#include "server/pairing/secure.hpp"

namespace machine::resume {
namespace {

std::string num(double v) { return cnc_gcode::number::format(v, 4); }

void add(std::vector<Warning>& warnings, Warning w) {
  if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(std::move(w));
}

// Converting a double outside the range of the integer type is undefined, so the limits are caught
// first. The upper literal rounds to 2^63 as a double, one above the largest integer, hence the >=
// test.
std::int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

const char* motion_word(Motion m) {
  switch (m) {
    case Motion::rapid: return "G0";
    case Motion::linear: return "G1";
    case Motion::arc_cw: return "G2";
    case Motion::arc_ccw: return "G3";
    case Motion::cancelled: return "G80";
    case Motion::none: break;
  }
  // No motion mode has no word. The preamble handles that case separately and does not ask for
  // one.
  return nullptr;
}

}  // namespace

std::string Warning::identifier() const {
  switch (kind) {
    case Kind::coordinate_command: return "coordinateCommand";
    case Kind::tool_change: return "toolChange";
    case Kind::position_unknown: return "positionUnknown";
    case Kind::no_safe_height: return "noSafeHeight";
    case Kind::arc_mode: return "arcMode";
  }
  return {};
}

// Only coordinate_command and arc_mode use the command, and only tool_change uses the tool; the
// other kinds leave them blank or 0.
std::string Warning::sentence() const {
  switch (kind) {
    case Kind::coordinate_command:
      return command + " appears before this line; the restored position may not match the machine.";
    case Kind::tool_change:
      return "A tool change happens before this line: make sure tool T" + std::to_string(tool) + " is in the spindle.";
    case Kind::position_unknown:
      return "No X/Y position before this line: the tool won't be moved over the start point.";
    case Kind::no_safe_height:
      return "No safe height is known: the tool moves over the start point at its current height.";
    case Kind::arc_mode:
      return command + " is in force at this line: a line without its own G2 or G3 will be refused.";
  }
  return {};
}

std::vector<Word> words(std::string_view line) {
  // Comments go first, so that letters inside them are not taken for words. Tokens without a
  // letter or a number are skipped.
  std::vector<Word> out;
  for (const auto& t : cnc_gcode::gcode::tokens(cnc_gcode::gcode::strip_comments(line)))
    if (t.letter && t.value) out.emplace_back(t.letter, *t.value);
  return out;
}

// Takes two passes: modes first, axis words second, because a mode governs its whole line wherever
// it stands. With X at 10, "X5 G91" therefore gives 15, not 5.
void apply(const std::vector<Word>& words, ModalState& state, std::vector<Warning>& warnings) {
  bool coordinate_line = false;
  for (const auto& [letter, value] : words) {
    switch (letter) {
      case 'F': state.feed = value; break;
      case 'S': state.speed = value; break;
      case 'T': state.tool = truncated(value); break;
      case 'G': {
        // Tenths keep decimal codes apart: G92 gives 920 and G92.1 gives 921, which does not match
        // the case for G92. Rounding absorbs the error of the binary fraction.
        const auto key = static_cast<long long>(std::round(value * 10));  // half away from zero
        switch (key) {
          case 0: state.motion = Motion::rapid; break;
          case 10: state.motion = Motion::linear; break;
          case 20: state.motion = Motion::arc_cw; break;
          case 30: state.motion = Motion::arc_ccw; break;
          case 800: state.motion = Motion::cancelled; break;
          case 170: state.plane = "G17"; break;
          case 180: state.plane = "G18"; break;
          case 190: state.plane = "G19"; break;
          case 200: state.inches = true; break;
          case 210: state.inches = false; break;
          case 900: state.relative = false; break;
          case 910: state.relative = true; break;
          case 930: state.inverse_time = true; break;
          case 940: state.inverse_time = false; break;
          // On these lines the axis words are not a plain move in the current work coordinates, so
          // the tracked position is left alone and a warning is added.
          case 100: case 280: case 300: case 530: case 920: {
            add(warnings, Warning{Warning::Kind::coordinate_command, "G" + std::to_string(key / 10), 0});
            coordinate_line = true;
            break;
          }
          default:
            // Accepts the whole codes G54 to G59: 540 passes and gives "G54", 545 does not.
            if (key >= 540 && key <= 590 && key % 10 == 0) state.wcs = "G" + std::to_string(key / 10);
            break;
        }
        break;
      }
      case 'M':
        if (value == 3) state.spindle = Spindle::clockwise;
        else if (value == 4) state.spindle = Spindle::counter_clockwise;
        else if (value == 5) state.spindle = Spindle::off;
        else if (value == 7) state.mist = true;
        else if (value == 8) state.flood = true;
        else if (value == 9) state.mist = state.flood = false;
        else if (value == 6 && state.tool) add(warnings, Warning{Warning::Kind::tool_change, {}, *state.tool});
        break;
      default: break;
    }
  }
  if (coordinate_line) return;
  for (const auto& [letter, value] : words) {
    std::optional<double>* axis = letter == 'X' ? &state.x : letter == 'Y' ? &state.y : letter == 'Z' ? &state.z : nullptr;
    if (!axis) continue;
    // Absolute values set the axis. A relative one needs a known start: from 10, -2.5 gives 7.5,
    // but an unknown axis stays unknown.
    if (!state.relative)
      *axis = value;
    else if (*axis)
      **axis += value;
  }
}

// The order is a sequence of movements: lift, cross to X/Y, start spindle and coolant, go down,
// and last restore the program's own modes. Moving the descent earlier would put the tool into the
// work before the spindle turns.
std::vector<std::string> preamble(const ModalState& state, std::optional<double> safe_z, std::uint64_t line,
                                  const Options& options, std::vector<Warning>* warnings) {
  std::vector<std::string> out;
  if (options.piece)
    out.push_back("(Vantrel: resume piece " + std::to_string(options.piece->first) + ", line " +
                  std::to_string(options.piece->second) + ")");
  else
    out.push_back("(Vantrel: resume from line " + std::to_string(line) + ")");
  // Units come before the first number, since the heights and positions below are in the program's
  // units.
  out.push_back(state.inches ? "G20" : "G21");
  out.push_back(state.plane);
  // The moves below are absolute and their feeds are per minute, whatever the program uses; its
  // own G93 or G91 follows at the end.
  out.push_back("G94");
  out.push_back("G90");
  if (state.wcs) out.push_back(*state.wcs);
  if (options.machine_z) {
    // The machine height is in millimetres, so an inch program is switched over for this one move
    // and back again. It takes precedence over safe_z.
    if (state.inches) out.push_back("G21");
    out.push_back("G53 G0 Z" + num(*options.machine_z));
    if (state.inches) out.push_back("G20");
  } else if (safe_z) {
    out.push_back("G0 Z" + num(*safe_z));
  }
  // Both coordinates are needed; with just one known the tool is not moved sideways.
  if (state.x && state.y) {
    out.push_back("G0 X" + num(*state.x) + " Y" + num(*state.y));
    // The warning belongs to the crossing: without an X/Y move there is nothing to warn about.
    if (!options.machine_z && !safe_z && warnings) add(*warnings, Warning{Warning::Kind::no_safe_height, {}, 0});
  }
  if (state.spindle != Spindle::off) {
    const char* m = state.spindle == Spindle::clockwise ? "M3" : "M4";
    out.push_back(state.speed ? "S" + num(*state.speed) + " " + m : std::string(m));
    // The pause follows the start word, giving the spindle time to reach its speed before the
    // descent.
    if (options.dwell > 0) out.push_back("G4 P" + num(options.dwell));
  }
  if (state.mist) out.push_back("M7");
  if (state.flood) out.push_back("M8");
  // Goes down only after a lift. With safe_z 5 and Z -1 in millimetres and no feed, the lines are
  // "G0 Z5" and later "G1 Z-1 F100"; with Z 8 there is no descent. The fallback of 4 inches per
  // minute is close to 100 mm per minute.
  if (state.z && (options.machine_z || (safe_z && *safe_z > *state.z))) {
    const double plunge = state.feed ? *state.feed : state.inches ? 4 : 100;
    out.push_back("G1 Z" + num(*state.z) + " F" + num(plunge));
  }
  // The program's own motion mode, without axis words, so that a resumed
  // line such as "X10 Y5" moves as the program meant it to. It comes while
  // the preamble's G94 is still in force: Grbl refuses a bare motion word in
  // inverse-time mode.
  switch (state.motion) {
    case Motion::rapid:
    case Motion::cancelled: out.emplace_back(motion_word(state.motion)); break;
    // Grbl takes a bare G1 only with a feed in force.
    case Motion::linear: out.push_back("G1 F" + num(state.feed ? *state.feed : state.inches ? 4 : 100)); break;
    // An arc mode cannot be set without moving; a modal arc line after the
    // preamble is refused by the controller rather than run as another move.
    case Motion::arc_cw:
    case Motion::arc_ccw:
      if (warnings) add(*warnings, Warning{Warning::Kind::arc_mode, motion_word(state.motion), 0});
      break;
    case Motion::none: break;
  }
  // In inverse-time mode a feed belongs to its own line, so none is restored; otherwise the
  // program's last feed replaces the one used for the descent.
  if (state.inverse_time)
    out.push_back("G93");
  else if (state.feed)
    out.push_back("F" + num(*state.feed));
  // Comes last, because the moves above are written with absolute values.
  if (state.relative) out.push_back("G91");
  return out;
}

// Equal inputs give an equal hash, so a plan can be compared with one made earlier. The safe
// heights and the piece in the options count through the preamble lines they produce. The dwell is
// added by itself, since the preamble shows it only when the spindle runs.
std::string fingerprint(std::string_view program, std::uint64_t line, const std::vector<std::string>& preamble,
                        const Options& options, const std::optional<JobRef>& job) {
  std::string text = "vantrel resume plan 2\n";
  text += "program ";
  text += program;
  text += "\nline " + std::to_string(line) + "\ndwell " + num(options.dwell) + "\n";
  if (job) {
    text += "job " + job->id + "\nrevision " + std::to_string(job->revision) + "\npiece " +
            std::to_string(job->piece) + "\n";
  }
  for (const auto& l : preamble) {
    text += l;
    text += '\n';
  }
  return secure::sha256_hex(text);
}

}  // namespace machine::resume
