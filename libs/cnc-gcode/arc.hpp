#pragma once
// The geometry of one G2 or G3 move: built from a line's words with the same
// validity checks the controller applies, points along it, its bounding box
// and the number of straight segments that approximate it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "cnc-gcode/modes.hpp"

namespace cnc_gcode::arc {

using modes::Plane;
using modes::Point;

// What a G2 or G3 line says about its arc.
struct ArcWords {
  std::array<std::optional<double>, 3> offsets;  // I, J, K: centre minus start on X, Y, Z
  std::optional<double> radius;                  // R; wins over the offsets
  bool clockwise = false;                        // G2
  std::array<bool, 3> axes{};                    // whether the line names X, Y, Z
};

enum class ArcError : std::uint8_t {
  NoAxisWord,  // neither axis of the plane is named
  NoOffset,    // centre form without an offset on the plane's axes, and no R
  Invalid,     // the radius cannot reach the end, a full circle by radius, or
               // end and start radius differ beyond the tolerance
};

std::string_view describe(ArcError error);

struct Box {
  Point min;
  Point max;

  friend bool operator==(const Box&, const Box&) = default;
};

struct Arc {
  Point start;
  Point end;
  std::array<double, 2> center{};  // on the plane's first and second axis
  double radius = 0;
  double travel = 0;  // signed angle swept: negative clockwise, |travel| in (0, 2π]
  // The centre minus the start on the plane's axes, as the words gave it
  // (`center` is the start plus this, rounded).
  std::array<double, 2> offset{};
  Plane plane = Plane::XY;

  // The arc from `start` to `end` (both in the caller's unit). `inches` only
  // scales the radius check into millimetres.
  static std::expected<Arc, ArcError> make(Plane plane, bool inches, const Point& start,
                                           const Point& end, const ArcWords& words);
  // The same checks, centre and radius as `make`, with `travel` left at 0: for
  // a caller that may not need the angle (an arc within a known box cannot
  // reach past it). `sweep` then completes it to what `make` gives.
  static std::expected<Arc, ArcError> circle(Plane plane, bool inches, const Point& start,
                                             const Point& end, const ArcWords& words);
  void sweep(bool clockwise);

  // The point after i of n equal angular steps; exactly the end when i >= n.
  Point point(std::uint64_t i, std::uint64_t n) const;

  Box extents() const;

  // How many straight segments keep every chord within `tolerance` of the arc
  // and, when given, no longer than `max_length`; at most 1,000,000.
  std::uint32_t segments(double tolerance, std::optional<double> max_length = std::nullopt) const;
};

}  // namespace cnc_gcode::arc
