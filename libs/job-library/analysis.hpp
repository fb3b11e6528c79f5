#pragma once
// The static analysis of a source program, built line by line: the modal state
// and work position are followed as the controller would follow them, and the
// facts that operations depend on are recorded. Expressions are listed, never
// worked out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/modes.hpp"
#include "job-library/error.hpp"
#include "job-library/schema.hpp"
#include "job-library/text.hpp"
#include "job-library/line.hpp"

namespace job_library::analysis {

using schema::Analysis;
using schema::Entry;
using schema::ToolChange;

// How many entries each listed-line list keeps.
inline constexpr std::size_t list_limit = 20;

// The largest coordinate, centre offset or radius a line may give, in
// millimetres. Hobby and workshop machines travel a few metres at most, and a
// work origin lies on the table: 100 m is beyond any of them by far, while a
// value past it is a slip or a damaged file, and would be cut into millions of
// lines by a stage that follows a surface or turns an arc.
inline constexpr double coordinate_limit = 100'000;

using Position = std::array<std::optional<double>, 3>;  // X, Y, Z in millimetres

// The modal state and work position that `step` moves through lines.
struct State {
  cnc_gcode::modes::Modes modes;
  Position position;
};

struct Move {
  Position before;
  Position after;
  cnc_gcode::modes::Motion motion;
  cnc_gcode::modes::Plane plane = cnc_gcode::modes::Plane::XY;
  // Only for G2 and G3: I, J, K and R in millimetres, the direction, the axes named.
  std::optional<cnc_gcode::arc::ArcWords> arc;
};

enum class Report : std::uint8_t { nothing, machine, home, setting, probe, move };

// Moves `state` through one line (its modes from the line's G codes, `g`);
// `move` is filled when the report is `move`.
Report step(State& state, const text::Parsed& line, Move& move);

// The arc's extents on the two axes of its plane, when its start and end are
// known on both and the arc is valid.
std::optional<cnc_gcode::arc::Box> arc_extents(const Move& move);

// Running minima and maxima of X, Y and Z. A value that is not a number never
// enters them, so the bounds always have a JSON form.
struct Extents {
  std::array<std::optional<double>, 3> min;
  std::array<std::optional<double>, 3> max;

  void widen(std::size_t axis, double value);
  // Widens by a move's target and, for an arc, by its extents on its plane.
  void widen(const Move& move);
  // Present when X or Y was ever recorded; an axis never recorded gives 0 and 0.
  std::optional<schema::Bounds> bounds() const;
};

class Pass {
 public:
  void line(line::SourceLine number, const text::Parsed& parsed);
  Analysis finish() &&;

  // The first line that gives a value beyond `coordinate_limit`: a program
  // holding one is refused.
  const std::optional<error::JobError>& refusal() const { return refusal_; }

 private:
  void list(std::vector<Entry>& into, const char* key, line::SourceLine number, const text::Parsed& parsed);
  void truncate(const char* key);
  // Records the refusal of a line whose word `w` lies beyond the limit.
  void refuse(line::SourceLine number, const text::Parsed& parsed, const text::Word& w, bool inches);

  State state_;
  Extents extents_;
  Analysis out_;
  std::optional<bool> inches_at_first_position_;
  bool feed_seen_ = false;
  std::optional<std::int64_t> tool_;
  std::optional<double> speed_;
  std::optional<std::int64_t> first_work_offset_;
  // A line has moved in the work frame (a move, a probe or a return).
  bool moved_ = false;
  Move move_;
  std::optional<error::JobError> refusal_;
};

// The value of the last word of `letter`; none when there is none or it has no value.
std::optional<double> last_value(const text::Parsed& line, char letter);
// Whether the line holds a word of `letter`, with or without a value.
bool has_word(const text::Parsed& line, char letter);
// Whether a G code (times ten) is one of the motion group: G0 to G3, G38.2 to
// G38.5 and G80.
bool is_motion_code(std::int64_t g);

// A T value as a tool number: truncated toward zero, saturating, NaN as 0.
std::int64_t tool_number(double value);

}  // namespace job_library::analysis
