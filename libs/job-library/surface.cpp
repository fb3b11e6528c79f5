/*
 * Rewrites a stream of program lines so that absolute moves follow a probed surface. push() reads
 * a line, updates the modal state and passes on what cannot be corrected; correct() turns the rest
 * into points, adds the surface height to each and writes them as new lines. Two positions run
 * side by side: source_ is where the program as written stands, corrected_ is where the emitted
 * lines leave the machine. Lines must arrive in program order, because modes, positions and a
 * motion word owed after a split arc carry over to later lines. warnings() reports the tallies
 * gathered on the way.
 */
#include "job-library/surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/js_number.hpp"
#include "job-library/analysis.hpp"
#include "json/value.hpp"

namespace job_library::surface {

namespace {

using cnc_gcode::modes::AxisWords;
using cnc_gcode::modes::Motion;
using cnc_gcode::modes::Plane;

using analysis::is_motion_code;
using analysis::last_value;

std::string plane_word(Plane p) {
  switch (p) {
    case Plane::XY: return "G17";
    case Plane::ZX: return "G18";
    case Plane::YZ: return "G19";
  }
  return "G17";
}

std::uint64_t number_of(const line::Line& l) { return l.kind == line::link_line ? 0 : l.source_line; }

}  // namespace

// Suits absolute distances only. An axis that is not stated keeps its old value, known or not:
// from {1, unknown, 5} with Y stated as 2 the result is {1, 2, 5}.
Position target(const Position& from, const std::array<std::optional<double>, 3>& stated) {
  Position t = from;
  for (std::size_t a = 0; a < 3; ++a)
    if (stated[a]) t[a] = stated[a];
  return t;
}

// A length of 10 with step 3 gives 4 (points at 3, 6, 9 and the end); a length of 9 gives 3, since
// the last step is the end itself.
std::uint64_t straight_count(double length, double step) {
  // Both tests are negated so that NaN also ends here.
  if (!(step > 0) || !(length >= 1e-10)) return 1;
  const double n = std::ceil(length / step);
  // Converting a double beyond the integer's range is undefined, so huge counts saturate instead.
  return n >= 1e18 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n);
}

// Appends to `out` without clearing it, and adds at least one point whatever the input, so a
// caller may read back() afterwards.
void straight_points(const schema::Xyz& start, const schema::Xyz& end, double step, std::vector<schema::Xyz>& out) {
  const double dx = end.x - start.x, dy = end.y - start.y, dz = end.z - start.z;
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!(step > 0) || length < 1e-10) {
    out.push_back(end);
    return;
  }
  // Compares squared distances: 1e-10 here means points closer than 1e-5 units count as the same.
  auto far_enough = [](const schema::Xyz& a, const schema::Xyz& b) {
    const double x = b.x - a.x, y = b.y - a.y, z = b.z - a.z;
    return x * x + y * y + z * z > 1e-10;
  };
  schema::Xyz last = start;
  bool kept = false;
  std::size_t made = 0;
  // The distance is computed afresh as step times an index, not summed up, so rounding errors do
  // not build up over a long move. The limit on `made` bounds the loop.
  for (double d = step; d < length && made < 1000000; d = step * static_cast<double>(++made + 1)) {
    const double t = d / length;
    const schema::Xyz p{start.x + dx * t, start.y + dy * t, start.z + dz * t};
    if (far_enough(last, p)) {
      out.push_back(p);
      last = p;
      kept = true;
    }
  }
  // The end is left out when the last kept point already sits on it, but not when nothing was
  // kept, or the move would vanish.
  if (!kept || far_enough(last, end)) out.push_back(end);
}

SurfaceCorrection::SurfaceCorrection(surface_map::Surface surface, double arc_tolerance)
    : surface_(std::move(surface)), arc_tolerance_(arc_tolerance) {}

// Sends the line on as written and still keeps both positions current. A stated axis ends where
// the program says, so corrected_ takes the source value; an axis not stated stays where earlier
// output left it, for instance a Z still raised by the surface. Reads present_ and value_, so
// push() must have filled them for this same line.
void SurfaceCorrection::pass_uncorrected(line::Line& in, const Position& new_source,
                                         const std::optional<std::string>& owed, std::vector<line::Line>& out) {
  for (std::size_t a = 0; a < 3; ++a)
    if (present_[a] && value_[a]) corrected_[a] = new_source[a];
  source_ = new_source;
  if (owed) in.text = text::prefixed(*owed, in.text);
  out.push_back(std::move(in));
}

// The order of the tests matters: what the axis words mean is settled before the motion mode is
// looked at, and relative moves leave before target() would take their distances for absolute
// coordinates.
void SurfaceCorrection::push(line::Line in, std::vector<line::Line>& out) {
  parsed_.assign(in.text);
  if (parsed_.words.empty()) {
    out.push_back(std::move(in));
    return;
  }
  // scale() depends on the modes, so the line's own words are applied before its coordinates are
  // converted.
  modes_.apply(parsed_.words);
  // Codes are held in tenths: 431 is G43.1 and 490 is G49. A changed tool offset makes the tracked
  // Z meaningless, while X and Y stay valid.
  if (parsed_.has_g(431) || parsed_.has_g(490)) {
    source_[2].reset();
    corrected_[2].reset();
    z_state_ = ZState::AfterToolOffset;
  }
  static constexpr char letters[3] = {'X', 'Y', 'Z'};
  const double s = scale();
  std::array<std::optional<double>, 3> stated;  // in millimetres
  for (std::size_t a = 0; a < 3; ++a) {
    value_[a] = last_value(parsed_, letters[a]);
    present_[a] = analysis::has_word(parsed_, letters[a]);
    if (value_[a]) stated[a] = *value_[a] * s;
  }
  commands_.g.assign(parsed_.g.begin(), parsed_.g.end());
  commands_.m.assign(parsed_.m.begin(), parsed_.m.end());
  const AxisWords meaning = commands_.axis_words();
  const bool any_axis = present_[0] || present_[1] || present_[2];

  bool has_motion_word = false;
  for (std::int64_t g : parsed_.g) has_motion_word = has_motion_word || is_motion_code(g);
  // A line that names its own motion settles the debt left by a split arc.
  if (has_motion_word) pending_motion_.reset();
  // Returning here leaves pending_motion_ alone, so an owed word waits for the next line whose
  // axis words are not data.
  if (!any_axis || meaning == AxisWords::Data) {
    // A G28 or G30 without axis words still returns to a stored position.
    if (meaning == AxisWords::Reference) {
      source_ = {};
      corrected_ = {};
    }
    out.push_back(std::move(in));
    return;
  }
  std::optional<std::string> owed;
  // Taken over and cleared at once, so a single line carries the owed word.
  if (pending_motion_) owed = pending_motion_->word();
  pending_motion_.reset();
  auto append = [&] {
    if (owed) in.text = text::prefixed(*owed, in.text);
    out.push_back(std::move(in));
  };

  if (meaning == AxisWords::Machine) {
    // Machine coordinates do not tell where the axis stands in program coordinates, so it becomes
    // unknown. The comma keeps both resets under the one condition.
    for (std::size_t a = 0; a < 3; ++a)
      if (present_[a]) source_[a].reset(), corrected_[a].reset();
    if (present_[2]) z_state_ = ZState::AfterMachine;
    append();
    return;
  }
  if (meaning == AxisWords::Reference) {
    source_ = {};
    corrected_ = {};
    append();
    return;
  }
  switch (modes_.motion.kind) {
    case Motion::Kind::Probe:
      // The probe stops where it touches.
      for (std::size_t a = 0; a < 3; ++a)
        if (present_[a]) source_[a].reset(), corrected_[a].reset();
      append();
      return;
    case Motion::Kind::Off: append(); return;
    default: break;
  }
  // The same distance is added to both positions, so the gap between them survives: source Z -1
  // and corrected Z -0.8 become -2 and -1.8 after a relative Z-1. An unknown axis stays unknown.
  if (modes_.relative) {
    relative_lines_.add(number_of(in), parsed_.shown());
    for (std::size_t a = 0; a < 3; ++a)
      if (stated[a]) {
        if (source_[a]) *source_[a] += *stated[a];
        if (corrected_[a]) *corrected_[a] += *stated[a];
      }
    append();
    return;
  }
  // Set before the check below, so a line that brings the Z itself no longer counts as lacking
  // one.
  if (present_[2]) z_state_ = ZState::Given;
  const Position next = target(source_, stated);
  if (!next[0] || !next[1] || !next[2]) {
    if (in.kind != line::link_line) {
      switch (z_state_) {
        // Counted only when X and Y are known, that is when Z alone is missing.
        case ZState::BeforeFirstZ:
          if (next[0] && next[1]) before_first_z_.add(in.source_line, parsed_.shown());
          break;
        case ZState::AfterMachine: after_machine_.add(in.source_line, parsed_.shown()); break;
        case ZState::AfterToolOffset: after_tool_offset_.add(in.source_line, parsed_.shown()); break;
        case ZState::Given: break;
      }
    }
    pass_uncorrected(in, next, owed, out);
    return;
  }
  correct(in, next, owed, out);
}

// Geometry is done in program units, while the surface and the stored positions are in
// millimetres; `s` converts between them. A line refused for its size returns with nothing written
// and both positions unchanged.
void SurfaceCorrection::correct(line::Line& in, const Position& next, const std::optional<std::string>& owed,
                                std::vector<line::Line>& out) {
  const double s = scale();
  const unsigned d = decimals();
  // With grid steps of 10 and 8 mm the pieces are 4 mm long, or about 0.157 in an inch program.
  const double step = std::min(surface_.step_x(), surface_.step_y()) / 2 / s;
  const bool start_known = source_[0] && source_[1] && source_[2];
  const schema::Xyz end{*next[0] / s, *next[1] / s, *next[2] / s};
  const bool arc = modes_.motion.kind == Motion::Kind::Clockwise ||
                   modes_.motion.kind == Motion::Kind::CounterClockwise;
  points_.clear();
  // Only an empty slot is filled, so the first refusal stands.
  auto too_many = [&](std::uint64_t n) {
    if (n <= line::expansion_limit) return false;
    if (slot_ && !*slot_) *slot_ = line::too_many_lines(in, parsed_.shown(), n);
    return true;
  };
  if (!arc) {
    // Without a start there is no path to cut, so the move stays one line and only its end gets a
    // height.
    if (!start_known) {
      points_.push_back(end);
    } else {
      const schema::Xyz from{*source_[0] / s, *source_[1] / s, *source_[2] / s};
      // Counted before any point is made, so an enormous move is refused without filling memory.
      if (too_many(straight_count(std::hypot(end.x - from.x, end.y - from.y, end.z - from.z), step))) return;
      straight_points(from, end, step, points_);
    }
  } else {
    // An arc's shape depends on where it starts, so it cannot be cut up without a known start.
    if (!start_known) return pass_uncorrected(in, next, owed, out);
    cnc_gcode::arc::ArcWords words;
    static constexpr char offsets[3] = {'I', 'J', 'K'};
    for (std::size_t a = 0; a < 3; ++a) words.offsets[a] = last_value(parsed_, offsets[a]);
    words.radius = last_value(parsed_, 'R');
    words.clockwise = modes_.motion.kind == Motion::Kind::Clockwise;
    words.axes = {present_[0], present_[1], present_[2]};
    const cnc_gcode::modes::Point from{*source_[0] / s, *source_[1] / s, *source_[2] / s};
    auto made = cnc_gcode::arc::Arc::make(modes_.plane, modes_.inches, from, {end.x, end.y, end.z}, words);
    if (!made) return pass_uncorrected(in, next, owed, out);
    const std::uint32_t n = made->segments(arc_tolerance_ / s, step);
    if (too_many(n)) return;
    points_.reserve(n);
    // Starts at 1 because the machine already stands at point 0.
    for (std::uint32_t k = 1; k <= n; ++k) {
      const auto p = made->point(k, n);
      points_.push_back({p.x, p.y, p.z});
    }
  }

  double farthest = 0;
  // Every height is fetched before a line is written, so a gap halfway passes the whole move as it
  // was. At a height of 0.2 mm a cut at Z -1 goes to -0.8.
  for (auto& p : points_) {
    const auto h = surface_.height(p.x * s, p.y * s);
    if (!h) {
      // The map has no height here: the move cannot follow the surface.
      without_height_.add(number_of(in), parsed_.shown());
      return pass_uncorrected(in, next, owed, out);
    }
    p.z += h->z / s;
    farthest = std::max(farthest, h->distance);
  }
  if (farthest > 0) {
    outside_lines_.add(number_of(in), parsed_.shown());
    outside_pieces_.insert(in.kind == line::link_line ? 0 : in.piece);
    outside_distance_ = std::max(outside_distance_, farthest);
  }

  text::MoveLines spec;
  spec.source = &parsed_;
  // The pieces are straight, so G1 replaces the arc's motion word and the words in `removed` must
  // not reach them.
  if (arc) {
    spec.motion = "G1";
    spec.removed = "IJKRP";
  }
  spec.prefix = modes_.motion.kind == Motion::Kind::Rapid ? "G0" : "G1";
  spec.decimals = d;
  // The pieces start from the corrected position, where the output really left the machine. An
  // unknown axis gets 0 with `known` false, so the 0 is not a coordinate.
  for (std::size_t a = 0; a < 3; ++a) {
    spec.known[a] = corrected_[a].has_value();
    (a == 0 ? spec.start.x : a == 1 ? spec.start.y : spec.start.z) = corrected_[a].value_or(0) / s;
  }
  spec.relative = false;
  // In inverse time mode F states the time for one move and not a speed, so it is handed over
  // separately; rapids take no feed.
  if (modes_.motion.kind != Motion::Kind::Rapid && modes_.inverse_time) spec.feed = last_value(parsed_, 'F');
  auto lines = text::move_lines(spec, points_);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string t = std::move(lines[k]);
    // The owed word goes on the first piece only, as motion is modal.
    if (k == 0 && !arc && owed) t = text::prefixed(*owed, t);
    out.push_back(line::Line{std::move(t), in.kind, in.piece, in.source_line});
  }
  // The output now stands in G1 while the program still believes in its arc, so a later line
  // without a motion word needs that word written out.
  if (arc) {
    arcs_.add(number_of(in), parsed_.shown());
    planes_.insert(plane_word(modes_.plane));
    pending_motion_ = modes_.motion;
  }
  // corrected_ keeps the raised Z and source_ the programmed one; their difference is the surface
  // height at the end.
  const schema::Xyz& last = points_.back();
  corrected_ = {last.x * s, last.y * s, last.z * s};
  source_ = next;
}

// The rows come in a fixed order, and a tally of zero gives none. Reading does not reset the
// tallies.
std::vector<schema::Warning> SurfaceCorrection::warnings() {
  std::vector<schema::Warning> rows;
  // Gives 0 when the tally recorded no first line.
  auto first_line = [](const line::Tally& t) -> std::uint64_t { return t.first ? t.first->first : 0; };
  auto basic = [&](const char* kind, const line::Tally& t, std::string message) {
    line::Extras extras;
    extras.emplace_back("count", json::Value(t.count));
    extras.emplace_back("line", json::Value(first_line(t)));
    rows.push_back(line::warning(kind, "surfaceMap", std::move(extras), std::move(message)));
  };
  if (arcs_.count > 0) {
    json::Value planes = json::Value::array();
    for (const auto& p : planes_) planes.push_back(p);
    line::Extras extras;
    extras.emplace_back("count", json::Value(arcs_.count));
    extras.emplace_back("planes", std::move(planes));
    extras.emplace_back("line", json::Value(first_line(arcs_)));
    rows.push_back(line::warning(
        "arcsSplit", "surfaceMap", std::move(extras),
        fmt::format("{} arcs are cut into straight segments to follow the surface, from line {}.", arcs_.count,
                    first_line(arcs_))));
  }
  if (relative_lines_.count > 0)
    basic("relativeNotCorrected", relative_lines_,
          fmt::format("{} lines in relative distances (G91) are not corrected, from line {}.", relative_lines_.count,
                      first_line(relative_lines_)));
  // The distance is the largest over all these lines, in millimetres, given as a number in the
  // extras and as text in the message.
  if (outside_lines_.count > 0) {
    json::Value pieces = json::Value::array();
    for (std::uint32_t p : outside_pieces_) pieces.push_back(p);
    line::Extras extras;
    extras.emplace_back("count", json::Value(outside_lines_.count));
    extras.emplace_back("line", json::Value(first_line(outside_lines_)));
    extras.emplace_back("pieces", std::move(pieces));
    extras.emplace_back("distance", json::float_value(outside_distance_));
    rows.push_back(line::warning(
        "outsideMap", "surfaceMap", std::move(extras),
        fmt::format("{} lines go outside the map, up to {} mm, from line {}: they take the height of its edge.",
                    outside_lines_.count, cnc_gcode::number::format(outside_distance_, 1),
                    first_line(outside_lines_))));
  }
  if (after_machine_.count > 0)
    basic("notCorrectedAfterMachineCoordinates", after_machine_,
          fmt::format("{} moves after a line in machine coordinates (G53) are not corrected until the program "
                      "gives a Z again, from line {}.",
                      after_machine_.count, first_line(after_machine_)));
  if (before_first_z_.count > 0)
    basic("notCorrectedBeforeFirstZ", before_first_z_,
          fmt::format("{} moves before the program gives a Z are not corrected, from line {}.", before_first_z_.count,
                      first_line(before_first_z_)));
  if (after_tool_offset_.count > 0)
    basic("notCorrectedAfterToolOffset", after_tool_offset_,
          fmt::format("{} moves after a tool length offset change (G43.1, G49) are not corrected until the program "
                      "gives a Z again, from line {}.",
                      after_tool_offset_.count, first_line(after_tool_offset_)));
  if (without_height_.count > 0)
    basic("notCorrectedWithoutHeight", without_height_,
          fmt::format("{} moves get no height from the map (its nearest probed points lie on one line) and are not "
                      "corrected, from line {}.",
                      without_height_.count, first_line(without_height_)));
  return rows;
}

}  // namespace job_library::surface
