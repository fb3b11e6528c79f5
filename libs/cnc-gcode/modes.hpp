#pragma once
// The modal state of a program as it is followed line by line, the codes of
// one line and the coordinate frames that relate machine and work positions.
// Codes are word values times ten (gcode::code_of): G38.2 is 382, G92.1 is 921.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cnc-gcode/line.hpp"

namespace cnc_gcode::modes {

struct Point {
  double x = 0;
  double y = 0;
  double z = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The active motion mode.
struct Motion {
  enum class Kind : std::uint8_t { Rapid, Linear, Clockwise, CounterClockwise, Probe, Off };
  Kind kind = Kind::Rapid;
  std::int64_t code = 0;  // 0, 10, 20, 30, 382 to 385 or 800

  // The G word of the mode: "G0", "G1", "G2", "G3", "G38.2" ... "G38.5", "G80".
  std::string word() const;

  friend bool operator==(const Motion&, const Motion&) = default;
};

enum class Plane : std::uint8_t { XY, ZX, YZ };

struct Modes {
  // The chosen work coordinate system (540 ... 590, 591, 592, 593); absent
  // counts as G54.
  std::optional<std::int64_t> wcs;
  Motion motion;
  Plane plane = Plane::XY;
  bool inches = false;
  bool relative = false;
  bool inverse_time = false;

  // Updates the state from the line's G words; later words win.
  void apply(std::span<const gcode::Word> words);
  // The same from the line's G codes (gcode::codes_of(words, 'G')), or from one.
  void apply(std::span<const std::int64_t> g_codes);
  void apply(std::int64_t g_code);

  // The slot of the active work offset in Frames::work (0 for G54 ... 5 for
  // G59, which G59.1 to G59.3 share).
  std::size_t work_offset_index() const;

  friend bool operator==(const Modes&, const Modes&) = default;
};

// What a line's axis words mean.
enum class AxisWords : std::uint8_t {
  Motion = 0,     // a move in the active frame
  Machine = 1,    // machine coordinates (G53)
  Reference = 2,  // the intermediate point of a G28 or G30 return
  Data = 3,       // values for G10, G28.1, G30.1, G43.1, G92 ... G92.3
};

// The G and M codes of one line, in line order.
struct Commands {
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> m;

  static Commands of(std::span<const gcode::Word> words);
  // Refills this from `words`, reusing its storage.
  void assign(std::span<const gcode::Word> words);

  AxisWords axis_words() const;
  // True when the line holds M2 or M30.
  bool ends_program() const;
  bool has_g(std::int64_t code) const;

  friend bool operator==(const Commands&, const Commands&) = default;
};

// The coordinate frames, in millimetres. work position = machine position -
// active work offset - G92 offset, and on Z also - tool length offset.
struct Frames {
  std::array<Point, 6> work{};  // G54 ... G59
  Point g28{};
  Point g30{};
  Point g92{};
  double tool_length = 0;

  // Updates the frames from one line. `modes` is the modal state that the
  // line runs in; `machine` the machine position when it runs.
  void apply(std::span<const gcode::Word> words, const Commands& commands, const Modes& modes,
             const Point& machine);

  // The work position of a machine position under `modes`.
  Point work_position(const Point& machine, const Modes& modes) const;

  friend bool operator==(const Frames&, const Frames&) = default;
};

// Inline: the refusal check and the passes over a program call it per G word.
inline void Modes::apply(std::int64_t code) {
  switch (code) {
    case 540:
    case 550:
    case 560:
    case 570:
    case 580:
    case 590:
    case 591:
    case 592:
    case 593:
      wcs = code;
      break;
    case 0:
      motion = {Motion::Kind::Rapid, 0};
      break;
    case 10:
      motion = {Motion::Kind::Linear, 10};
      break;
    case 20:
      motion = {Motion::Kind::Clockwise, 20};
      break;
    case 30:
      motion = {Motion::Kind::CounterClockwise, 30};
      break;
    case 800:
      motion = {Motion::Kind::Off, 800};
      break;
    case 382:
    case 383:
    case 384:
    case 385:
      motion = {Motion::Kind::Probe, code};
      break;
    case 170:
      plane = Plane::XY;
      break;
    case 180:
      plane = Plane::ZX;
      break;
    case 190:
      plane = Plane::YZ;
      break;
    case 200:
      inches = true;
      break;
    case 210:
      inches = false;
      break;
    case 900:
      relative = false;
      break;
    case 910:
      relative = true;
      break;
    case 930:
      inverse_time = true;
      break;
    case 940:
      inverse_time = false;
      break;
    default:
      break;
  }
}

}  // namespace cnc_gcode::modes
