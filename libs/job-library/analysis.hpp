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

// The listed-line lists a pass keeps, at most `list_limit` entries each, in
// the order of `list_keys` (their names in `Analysis::truncated`).
enum class Listed : std::uint8_t {
  origin_moves,
  home_returns,
  work_offset_changes,
  expressions,
  machine_coordinates,
  tools,
};
inline constexpr std::size_t listed_count = 6;
inline constexpr std::array<const char*, listed_count> list_keys = {
    "originMoves", "homeReturns", "workOffsetChanges", "expressions", "machineCoordinates", "tools"};

// What decides how a pass reads the lines after a point: the modal state and
// position, the current tool, spindle speed, whether a feed was seen, the
// first work offset and whether the work frame has moved, which set-once
// facts are already set, how full each list is and which lists are
// truncated. Not the facts themselves (lines, texts), nor counters or
// extents: two passes over different lines can leave the same seed, and the
// lines after read the same from either.
struct Seed {
  State state;
  std::optional<std::int64_t> tool;
  std::optional<double> speed;
  bool feed_seen = false;
  std::optional<std::int64_t> first_work_offset;
  // A line has moved in the work frame (a move, a probe or a return).
  bool moved = false;

  // The set-once facts already set.
  bool first_cut = false;  // and with it whether a feed came before it
  bool spindle = false;
  bool first_position = false;  // and with it the units in force there
  bool relative_before_first_position = false;
  bool refused = false;

  // Entries kept in each list, by Listed.
  std::array<std::uint32_t, listed_count> filled{};
  // Bit i: the list list_keys[i] has overflowed.
  std::uint8_t truncated = 0;
};

// Whether two seeds are equal to the bit: doubles by their bits (so 0 and -0
// differ), optionals by presence and then value.
bool same_seed(const Seed& a, const Seed& b);

class Pass {
 public:
  Pass() = default;

  // A pass over the lines after a point, from the seed of a pass that read
  // every line before it. Alone it holds only what those lines add: the facts
  // the seed has set are left to the pass before (see append).
  static Pass from(const Seed& seed);
  Seed seed() const;

  // Puts `later` after this pass: `later` was made with from(s) where
  // same_seed(s, seed()) held, over the lines that follow this pass's.
  // Afterwards this pass is what one pass over both would be, including its
  // seed(), refusal() and what finish() gives.
  void append(Pass&& later);

  void line(line::SourceLine number, const text::Parsed& parsed);
  Analysis finish() &&;

  // The first line that gives a value beyond `coordinate_limit`: a program
  // holding one is refused. A pass made from a refused seed has none of its
  // own (and reads no more refusals).
  const std::optional<error::JobError>& refusal() const { return refusal_; }

 private:
  void list(std::vector<Entry>& into, Listed which, line::SourceLine number, const text::Parsed& parsed);
  void truncate(Listed which);
  // Records the refusal of a line whose word `w` lies beyond the limit.
  void refuse(line::SourceLine number, const text::Parsed& parsed, const text::Word& w, bool inches);

  State state_;
  Extents extents_;
  Analysis out_;
  std::optional<bool> inches_at_first_position_;
  bool feed_seen_ = false;
  bool refused_ = false;
  // Bit i: list_keys[i] is in the truncated keys, this pass's or before it.
  std::uint8_t truncated_ = 0;
  // Bits of the set-once facts that `out_` holds a stand-in for, because
  // the lines before this pass set them (see from).
  enum : std::uint8_t { first_cut_bit = 1, spindle_bit = 2, first_position_bit = 4, relative_bit = 8 };
  std::uint8_t stand_ins_ = 0;
  // How many entries each list of `out_` may take: list_limit less what the
  // lines before this pass kept.
  std::array<std::uint32_t, listed_count> room_ = [] {
    std::array<std::uint32_t, listed_count> r;
    r.fill(static_cast<std::uint32_t>(list_limit));
    return r;
  }();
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
