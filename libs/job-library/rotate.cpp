/*
 * Turns a program's moves one line at a time, tracking both the position the program states and
 * the position the turned output reaches, in millimetres. `push` parses a line and updates the
 * modal state, then passes the line through, cuts it into segments or rewrites its words. The
 * helpers read the parsed line, its X/Y/Z words and the modes from members that `push` fills
 * first, so they only make sense when called from there. Lines must arrive in program order,
 * because each one is read against the state left by those before it. A refusal is recorded rather
 * than thrown, and later lines are still processed.
 */
#include "job-library/rotate.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/js_number.hpp"
#include "job-library/analysis.hpp"
#include "json/value.hpp"

namespace job_library::rotate {

namespace {

using cnc_gcode::modes::AxisWords;
using cnc_gcode::modes::Motion;
using cnc_gcode::modes::Plane;

using analysis::is_motion_code;

bool is_arc(const Motion& m) {
  return m.kind == Motion::Kind::Clockwise || m.kind == Motion::Kind::CounterClockwise;
}

// The last word of `letter`: whether there is one, and its value.
void last_word(const text::Parsed& p, char letter, bool& present, std::optional<double>& value) {
  present = analysis::has_word(p, letter);
  value = analysis::last_value(p, letter);
}

// Kind, piece and source line are carried over, so each segment cut from an arc still points to
// the line it came from.
line::Line like(const line::Line& in, std::string text) {
  return line::Line{std::move(text), in.kind, in.piece, in.source_line};
}

}  // namespace

std::string motion_prefixed(std::string_view text, const std::optional<std::string>& owed) {
  return owed ? text::prefixed(*owed, text) : std::string(text);
}

// Goes through the printed text instead of rounding arithmetically, so the result is the number a
// reader of the output gets: 1.23456 at 3 decimals gives 1.235. Text that does not parse back
// yields `value` itself.
double printed(double value, unsigned decimals) {
  const auto back = cnc_gcode::js::parse_number(cnc_gcode::number::format(value, decimals));
  return back ? *back : value;
}

Rotate::Rotate(double cos, double sin, schema::Xy pivot) : cos_(cos), sin_(sin), pivot_(pivot) {}

// Both `p` and the pivot are in millimetres, so callers scale inches first. With the pivot at 0, 0
// and a quarter turn, (10, 0) becomes (0, 10).
Rotate::Point Rotate::turn(Point p) const {
  const double dx = p.x - pivot_.x;
  const double dy = p.y - pivot_.y;
  return {pivot_.x + dx * cos_ - dy * sin_, pivot_.y + dx * sin_ + dy * cos_};
}

// The pivot plays no part: it cancels out in the difference between two turned points. Scale does
// not matter either, so this also takes values in program units.
Rotate::Point Rotate::turn_increment(Point d) const { return {d.x * cos_ - d.y * sin_, d.x * sin_ + d.y * cos_}; }

// The first refusal wins, both here and in the slot: one already stored in `*slot_` is not
// replaced.
void Rotate::refuse_with(error::JobError e) {
  if (refusal_) return;
  refusal_ = std::move(e);
  if (slot_ && !*slot_) *slot_ = refusal_;
}

void Rotate::refuse(const line::Line& in) {
  if (refusal_) return;
  const std::string text = parsed_.shown();
  refusal_ = error::JobError("refused",
                             fmt::format("The rotation is impossible: line {} ({}) moves with only one of X and Y "
                                         "while the other is not known. Turning it would invent the missing "
                                         "coordinate; give both X and Y on the program's first move and after "
                                         "lines in machine coordinates or probing moves.",
                                         in.source_line, text))
                 .with_text("operation", "rotate")
                 .with_text("reason", "partialPosition")
                 .with_value("line", json::Value(in.source_line))
                 .with_value("text", text.empty() ? json::Value(nullptr) : json::Value(text));
  if (slot_ && !*slot_) *slot_ = refusal_;
}

void Rotate::push(line::Line in, std::vector<line::Line>& out) {
  parsed_.assign(in.text);
  // Blank and comment-only lines leave the modes alone, and a motion word still owed stays owed.
  if (parsed_.words.empty()) {
    out.push_back(std::move(in));
    return;
  }
  // Must come before any coordinate is read: a G20 or G91 on this line already governs the line's
  // own X and Y.
  modes_.apply(parsed_.words);
  static constexpr char letters[3] = {'X', 'Y', 'Z'};
  // Presence and value are kept apart because a letter can be present without a usable value;
  // later code tests both.
  for (int a = 0; a < 3; ++a) last_word(parsed_, letters[a], present_[a], value_[a]);
  commands_.g.assign(parsed_.g.begin(), parsed_.g.end());
  commands_.m.assign(parsed_.m.begin(), parsed_.m.end());
  const AxisWords meaning = commands_.axis_words();
  const bool any_axis = present_[0] || present_[1] || present_[2];

  bool has_motion_word = false;
  for (std::int64_t g : parsed_.g) has_motion_word = has_motion_word || is_motion_code(g);
  // A line that names its own motion settles the debt, even if it has no axis words and returns
  // early below.
  if (has_motion_word) pending_motion_.reset();

  auto count_machine = [&] {
    // Only the first piece is counted, so a program repeated for several pieces reports each of
    // its lines once. Link lines are left out.
    if (in.kind != line::link_line && in.piece == 1) machine_lines_.add(in.source_line, parsed_.shown());
  };

  // No move here, so the owed motion word waits: an F200 between two arcs passes unchanged and the
  // next move still gets its G2.
  if (!any_axis) {
    if (meaning == AxisWords::Machine) count_machine();
    out.push_back(std::move(in));
    return;
  }
  if (meaning == AxisWords::Data) {
    out.push_back(std::move(in));
    return;
  }
  std::optional<std::string> owed;
  // After a cut arc the output is in G1 while the source still relies on G2 or G3. The first later
  // line with axis words that are not data takes the word, and the debt is cleared so it is
  // written once.
  if (pending_motion_) owed = pending_motion_->word();
  pending_motion_.reset();

  if (meaning == AxisWords::Machine) {
    count_machine();
    // The stage does not follow moves in machine coordinates: what they
    // name is no longer known in the program's own coordinates.
    for (int a = 0; a < 2; ++a)
      if (present_[a]) known_[a] = false;
    out.push_back(like(in, motion_prefixed(in.text, owed)));
    return;
  }
  if (meaning == AxisWords::Reference || modes_.motion.kind == Motion::Kind::Off) {
    out.push_back(like(in, motion_prefixed(in.text, owed)));
    return;
  }
  // `cut_arc` returns false, with nothing changed, when the words make no arc; the line is then
  // turned like any other move.
  if (is_arc(modes_.motion) && modes_.plane != Plane::XY && cut_arc(in, out, owed)) return;
  turn_move(in, out, owed);
}

void Rotate::turn_move(const line::Line& in, std::vector<line::Line>& out, const std::optional<std::string>& owed) {
  const double s = scale();
  const unsigned d = decimals();
  text::Rewrite rewrite(parsed_);
  const bool has_xy = present_[0] || present_[1];
  // Copied before the move updates `turned_`, since an R arc's centre is measured from where the
  // turned arc starts.
  const Point before = turned_;
  // The move's ends as the program states them, in its units (from 0, 0 in
  // relative distances): an R arc's centre is found from them.
  Point stated_start{0, 0};
  Point stated_end{0, 0};
  if (has_xy && !modes_.relative) {
    stated_start = {position_[0] / s, position_[1] / s};
    // Recording the refusal does not leave the function: the line is still turned, using the
    // stored position for the unknown axis.
    for (int a = 0; a < 2; ++a)
      if (!present_[a] && !known_[a]) refuse(in);
    // An axis the line does not name keeps its last stated position, which is why X alone can move
    // both turned axes.
    const Point source{value_[0] && present_[0] ? *value_[0] * s : position_[0],
                       value_[1] && present_[1] ? *value_[1] * s : position_[1]};
    stated_end = {source.x / s, source.y / s};
    const Point target = turn(source);
    const double now[2] = {target.x, target.y};
    const double was[2] = {turned_.x, turned_.y};
    static constexpr char letters[2] = {'X', 'Y'};
    // A named axis is rewritten only if its value differs, so X10.000 keeps its text at 0 degrees.
    // An unnamed axis is added only if it really moved; the 1e-9 margin keeps floating-point noise
    // from adding words. At 90 degrees from 0, 0, X10 has target (0, 10), so X becomes 0 and Y10
    // is added.
    for (int a = 0; a < 2; ++a) {
      if (present_[a]) {
        if (!value_[a] || *value_[a] != now[a] / s) rewrite.set(letters[a], d, now[a] / s);
      } else if (std::fabs(now[a] - was[a]) > 1e-9) {
        rewrite.set(letters[a], d, now[a] / s);
      }
    }
    // The unrounded values are stored, so the rounding of printed words does not build up over
    // absolute moves.
    position_[0] = source.x;
    position_[1] = source.y;
    for (int a = 0; a < 2; ++a)
      if (present_[a]) known_[a] = true;
    turned_ = target;
  } else if (has_xy) {
    // An unnamed axis is a step of zero. No known position is needed, because a displacement turns
    // the same way wherever it starts.
    const Point step{present_[0] && value_[0] ? *value_[0] * s : 0, present_[1] && value_[1] ? *value_[1] * s : 0};
    stated_end = {step.x / s, step.y / s};
    const Point t = turn_increment(step);
    const double now[2] = {t.x, t.y};
    static constexpr char letters[2] = {'X', 'Y'};
    for (int a = 0; a < 2; ++a) {
      if (present_[a]) {
        if (!value_[a] || *value_[a] != now[a] / s) rewrite.set(letters[a], d, now[a] / s);
      } else if (now[a] != 0) {
        rewrite.set(letters[a], d, now[a] / s);
      }
    }
    // `known_` is left alone: a step from an unknown position ends at an unknown position.
    position_[0] += step.x;
    position_[1] += step.y;
    turned_.x += t.x;
    turned_.y += t.y;
  }
  if (present_[2] && value_[2]) position_[2] = modes_.relative ? position_[2] + *value_[2] * s : *value_[2] * s;

  // A probing move stops where it touches: the axes it names are not known.
  if (modes_.motion.kind == Motion::Kind::Probe)
    for (int a = 0; a < 2; ++a)
      if (present_[a]) known_[a] = false;

  if (is_arc(modes_.motion)) {
    bool r_present = false;
    std::optional<double> r;
    last_word(parsed_, 'R', r_present, r);
    // A radius fits a turned arc only as well as its rounded ends do, and a
    // little rounding moves the centre a long way (about the root of 2 R
    // times it): the arc is written with its centre, turned.
    const bool centred = r && has_xy && write_centre(rewrite, stated_start, stated_end, *r, before);
    // Words that make no arc keep their radius: the controller refuses the
    // turned line as it would refuse the source.
    if (!centred) {
      bool ip = false, jp = false;
      std::optional<double> iv, jv;
      last_word(parsed_, 'I', ip, iv);
      last_word(parsed_, 'J', jp, jv);
      // Centre offsets are vectors from the start, so they turn without the pivot, and a missing
      // one counts as 0. At 90 degrees, I5 J0 becomes I0 J5.
      const Point offset = turn_increment({iv.value_or(0), jv.value_or(0)});
      if (ip) {
        if (!iv || *iv != offset.x) rewrite.set('I', d, offset.x);
      } else if (offset.x != 0) {
        rewrite.set('I', d, offset.x);
      }
      if (jp) {
        if (!jv || *jv != offset.y) rewrite.set('J', d, offset.y);
      } else if (offset.y != 0) {
        rewrite.set('J', d, offset.y);
      }
    }
  }

  // With no word changed, the original text is kept byte for byte and an owed motion word is
  // simply put in front.
  if (!rewrite.changed()) {
    out.push_back(like(in, motion_prefixed(in.text, owed)));
    return;
  }
  if (owed) rewrite.set_motion(*owed);
  out.push_back(like(in, rewrite.render()));
}

bool Rotate::write_centre(text::Rewrite& rewrite, Point start, Point end, double radius, Point turned_start) const {
  const double s = scale();
  const bool relative = modes_.relative;
  cnc_gcode::arc::ArcWords words;
  words.radius = radius;
  words.clockwise = modes_.motion.kind == Motion::Kind::Clockwise;
  words.axes = {present_[0], present_[1], false};
  // Z is given as 0 and not named, since only the circle in X/Y matters; a helix keeps its own Z
  // word. In relative distances the start is 0, 0, so the centre found is already the offset.
  auto arc = cnc_gcode::arc::Arc::make(Plane::XY, modes_.inches, {start.x, start.y, 0}, {end.x, end.y, 0}, words);
  if (!arc) return false;
  const Point centre{arc->center[0] * s, arc->center[1] * s};
  Point offset;
  if (relative) {
    // From wherever the controller stands: the centre offset itself, turned.
    const Point t = turn_increment(centre);
    offset = {t.x / s, t.y / s};
  } else {
    // From the start as it was printed, which is where the controller stands.
    const Point t = turn(centre);
    // If the turned start is 0.36603 but was printed as 0.366, measuring from the exact value
    // would shift the written centre by 0.00003.
    offset = {t.x / s - printed(turned_start.x / s, decimals()), t.y / s - printed(turned_start.y / s, decimals())};
  }
  // Three more decimals than the ends: the centre is then exact to well under
  // the controller's own arithmetic, and the radius at both ends agrees to
  // the rounding of the ends alone.
  const unsigned d = decimals() + 3;
  rewrite.remove("IJR");
  rewrite.set('I', d, offset.x);
  rewrite.set('J', d, offset.y);
  return true;
}

// True means the line is dealt with, which includes an arc refused for needing too many segments:
// that one writes no lines and leaves the position as it was.
bool Rotate::cut_arc(const line::Line& in, std::vector<line::Line>& out, const std::optional<std::string>& owed) {
  using cnc_gcode::arc::Arc;
  const double s = scale();
  const unsigned d = decimals();
  const bool relative = modes_.relative;
  const cnc_gcode::modes::Point start =
      relative ? cnc_gcode::modes::Point{} : cnc_gcode::modes::Point{position_[0] / s, position_[1] / s, position_[2] / s};
  // Starting from `start` keeps unnamed axes in place. In relative distances `start` is zero, so
  // the same assignments give the increments.
  cnc_gcode::modes::Point end = start;
  if (present_[0] && value_[0]) end.x = *value_[0];
  if (present_[1] && value_[1]) end.y = *value_[1];
  if (present_[2] && value_[2]) end.z = *value_[2];

  cnc_gcode::arc::ArcWords words;
  bool present = false;
  static constexpr char offsets[3] = {'I', 'J', 'K'};
  for (int a = 0; a < 3; ++a) last_word(parsed_, offsets[a], present, words.offsets[a]);
  last_word(parsed_, 'R', present, words.radius);
  words.clockwise = modes_.motion.kind == Motion::Kind::Clockwise;
  words.axes = {present_[0], present_[1], present_[2]};
  auto arc = Arc::make(modes_.plane, modes_.inches, start, end, words);
  if (!arc) return false;

  if (!relative)
    for (int a = 0; a < 2; ++a)
      if (!present_[a] && !known_[a]) refuse(in);

  // 0.002 mm, expressed in the program's units. A half circle of radius 5 mm takes 56 segments at
  // this tolerance.
  const double tolerance = modes_.inches ? 0.002 / 25.4 : 0.002;
  const std::uint32_t n = arc->segments(tolerance);
  // Checked before the points are reserved, so an oversized arc costs no memory.
  if (n > line::expansion_limit) {
    refuse_with(line::too_many_lines(in, parsed_.shown(), n));
    return true;
  }
  std::vector<schema::Xyz> points;
  points.reserve(n);
  // Counts from 1 because the tool already stands at point 0; point `n` is the end of the arc.
  for (std::uint32_t k = 1; k <= n; ++k) {
    const auto p = arc->point(k, n);
    // Scaled to millimetres for turning, as the pivot is, then back to program units. In relative
    // distances these are offsets from the start of the arc, not from the previous point.
    Point t = relative ? turn_increment({p.x * s, p.y * s}) : turn({p.x * s, p.y * s});
    points.push_back(schema::Xyz{t.x / s, t.y / s, p.z});
  }

  text::MoveLines spec;
  spec.source = &parsed_;
  spec.motion = "G1";
  spec.removed = "IJKRP";
  spec.prefix = "G1";
  spec.decimals = d;
  // Uses `turned_` as it was before the arc, so the spec has to be filled before the position
  // update below.
  spec.start = relative ? schema::Xyz{} : schema::Xyz{turned_.x / s, turned_.y / s, position_[2] / s};
  spec.known = {true, true, true};
  spec.relative = relative;
  // In inverse-time mode F rates the whole move rather than giving a speed, so the arc's value is
  // handed over with the segments.
  if (modes_.inverse_time) {
    bool f_present = false;
    last_word(parsed_, 'F', f_present, spec.feed);
  }
  (void)owed;  // the G1 of the first segment replaces whatever motion was owed
  for (auto& t : text::move_lines(spec, points)) out.push_back(like(in, std::move(t)));

  arcs_.add(in.kind == line::link_line ? 0 : in.source_line, parsed_.shown());
  planes_.insert(modes_.plane == Plane::ZX ? "G18" : "G19");
  // The segments leave the controller in G1, so the arc's motion is owed to the next move that
  // relies on it.
  pending_motion_ = modes_.motion;

  if (relative) {
    const Point t = turn_increment({end.x * s, end.y * s});
    position_[0] += end.x * s;
    position_[1] += end.y * s;
    position_[2] += end.z * s;
    turned_.x += t.x;
    turned_.y += t.y;
  } else {
    position_[0] = end.x * s;
    position_[1] = end.y * s;
    position_[2] = end.z * s;
    for (int a = 0; a < 2; ++a)
      if (present_[a]) known_[a] = true;
    // Taken from the exact end of the arc, not from the last printed segment, so rounding is not
    // carried into the next move.
    turned_ = turn({position_[0], position_[1]});
  }
  return true;
}

std::vector<schema::Warning> Rotate::warnings() {
  std::vector<schema::Warning> rows;
  if (arcs_.count > 0) {
    const std::uint64_t first = arcs_.first ? arcs_.first->first : 0;
    json::Value planes = json::Value::array();
    std::string joined;
    // The set is sorted and holds no duplicates, so the message reads "G18 and G19" whichever
    // plane came first.
    for (const auto& p : planes_) {
      planes.push_back(p);
      if (!joined.empty()) joined += " and ";
      joined += p;
    }
    line::Extras extras;
    extras.emplace_back("count", json::Value(arcs_.count));
    extras.emplace_back("planes", std::move(planes));
    extras.emplace_back("line", json::Value(first));
    rows.push_back(line::warning("arcsSplit", "rotate", std::move(extras),
                                 fmt::format("{} arcs in the {} plane no longer lie in their plane once turned: "
                                             "they are cut into straight segments, from line {}.",
                                             arcs_.count, joined, first)));
  }
  if (machine_lines_.count > 0) rows.push_back(line::machine_coordinates_warning("rotate", machine_lines_, "turned"));
  return rows;
}

}  // namespace job_library::rotate
