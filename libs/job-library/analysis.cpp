#include "job-library/analysis.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "cnc-gcode/js_number.hpp"

namespace job_library::analysis {

namespace md = cnc_gcode::modes;
using Kind = md::Motion::Kind;

std::optional<double> last_value(const text::Parsed& line, char letter) {
  for (auto it = line.words.rbegin(); it != line.words.rend(); ++it)
    if (it->letter == letter) return it->value;
  return std::nullopt;
}

bool has_word(const text::Parsed& line, char letter) {
  return std::any_of(line.words.begin(), line.words.end(), [&](const auto& w) { return w.letter == letter; });
}

bool is_motion_code(std::int64_t g) {
  return g == 0 || g == 10 || g == 20 || g == 30 || g == 800 || (g >= 382 && g <= 385);
}

std::int64_t tool_number(double value) {
  if (std::isnan(value)) return 0;
  constexpr double top = 9223372036854775807.0;
  if (value >= top) return std::numeric_limits<std::int64_t>::max();
  if (value <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

namespace {

// The letters a pass reads the values of, in slot order.
enum Slot : std::uint8_t { SX, SY, SZ, SI, SJ, SK, SR, ST, SS, SF, slot_count, no_slot = 0xff };

constexpr std::array<std::uint8_t, 256> slot_table = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(no_slot);
  constexpr std::string_view letters = "XYZIJKRTSF";
  for (std::size_t i = 0; i < letters.size(); ++i)
    t[static_cast<unsigned char>(letters[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// The last word of each of those letters, read in one scan of the line: a
// slot has a value when its letter's last word has one.
struct LastWords {
  std::array<double, slot_count> value;
  std::uint16_t present = 0;

  bool has(Slot s) const { return (present >> s) & 1u; }
};

// The line's last words; `far` is the first X, Y, Z, I, J, K or R word whose
// value, times `scale`, lies beyond the coordinate limit (or is not a
// number), when `far` is asked for.
[[gnu::always_inline]] inline LastWords last_words(const text::Parsed& line, double scale,
                                                   const text::Word** far) {
  LastWords last;
  for (const auto& w : line.words) {
    const std::uint8_t s = slot_table[static_cast<unsigned char>(w.letter)];
    if (s == no_slot) continue;
    const auto b = static_cast<std::uint16_t>(1u << s);
    if (!w.value) {
      last.present &= static_cast<std::uint16_t>(~b);
      continue;
    }
    last.value[s] = *w.value;
    last.present |= b;
    if (far && s <= SR && !*far && !(std::fabs(*w.value * scale) <= coordinate_limit)) *far = &w;
  }
  return last;
}

// What a line's G codes say in one scan, as Commands::axis_words would
// classify them.
struct Codes {
  md::AxisWords kind = md::AxisWords::Motion;
  bool g49 = false;
  bool g92 = false;
};

Codes codes_of(std::span<const std::int64_t> g) {
  bool data = false, reference = false, machine = false;
  Codes c;
  for (const std::int64_t code : g) {
    switch (code) {
      case 920: c.g92 = true; data = true; break;
      case 100:
      case 281:
      case 301:
      case 431:
      case 921:
      case 922:
      case 923: data = true; break;
      case 280:
      case 300: reference = true; break;
      case 530: machine = true; break;
      case 490: c.g49 = true; break;
      default: break;
    }
  }
  c.kind = data        ? md::AxisWords::Data
           : reference ? md::AxisWords::Reference
           : machine   ? md::AxisWords::Machine
                       : md::AxisWords::Motion;
  return c;
}

// `step` with the line's last words read; they are in the units of the
// modes before the line.
Report step_with(State& state, const text::Parsed& line, Move& move, const LastWords& last) {
  // A program that has chosen no work offset runs in G54 (Modes::wcs), so a
  // later choice of another one moves every known position.
  const auto before_wcs = state.modes.wcs.value_or(540);
  state.modes.apply(std::span<const std::int64_t>(line.g));
  if (state.modes.wcs.value_or(540) != before_wcs) state.position = {};
  const Codes codes = codes_of(line.g);
  if (codes.g49) state.position[2].reset();

  const double scale = state.modes.inches ? 25.4 : 1.0;
  std::array<std::optional<double>, 3> given;
  bool any = false;
  for (std::size_t a = 0; a < 3; ++a) {
    if (last.has(static_cast<Slot>(a))) {
      given[a] = last.value[a] * scale;
      any = true;
    }
  }

  // A line without G codes moves in the active frame.
  switch (codes.kind) {
    case md::AxisWords::Machine:
      for (std::size_t a = 0; a < 3; ++a)
        if (given[a]) state.position[a].reset();
      return any ? Report::machine : Report::nothing;
    case md::AxisWords::Reference:
      state.position = {};
      return Report::home;
    case md::AxisWords::Data: {
      for (std::size_t a = 0; a < 3; ++a) {
        if (!given[a]) continue;
        if (codes.g92)
          state.position[a] = given[a];
        else
          state.position[a].reset();
      }
      return Report::setting;
    }
    case md::AxisWords::Motion: break;
  }
  if (!any || state.modes.motion.kind == Kind::Off) return Report::nothing;
  if (state.modes.motion.kind == Kind::Probe) {
    for (std::size_t a = 0; a < 3; ++a)
      if (given[a]) state.position[a].reset();
    return Report::probe;
  }
  move.before = state.position;
  for (std::size_t a = 0; a < 3; ++a) {
    if (!given[a]) continue;
    if (!state.modes.relative)
      state.position[a] = given[a];
    else if (state.position[a])
      *state.position[a] += *given[a];
  }
  move.after = state.position;
  move.motion = state.modes.motion;
  move.plane = state.modes.plane;
  if (move.motion.kind == Kind::Clockwise || move.motion.kind == Kind::CounterClockwise) {
    // Filled in place: a copy would read back what was just written.
    auto& words = move.arc.emplace();
    for (std::size_t a = 0; a < 3; ++a) {
      if (last.has(static_cast<Slot>(SI + a))) words.offsets[a] = last.value[SI + a] * scale;
      words.axes[a] = given[a].has_value();
    }
    if (last.has(SR)) words.radius = last.value[SR] * scale;
    words.clockwise = move.motion.kind == Kind::Clockwise;
  } else {
    move.arc.reset();
  }
  return Report::move;
}

}  // namespace

Report step(State& state, const text::Parsed& line, Move& move) {
  return step_with(state, line, move, last_words(line, 1.0, nullptr));
}

namespace {

std::array<std::size_t, 2> plane_axes(md::Plane plane) {
  switch (plane) {
    case md::Plane::XY: return {0, 1};
    case md::Plane::ZX: return {2, 0};
    case md::Plane::YZ: return {1, 2};
  }
  return {0, 1};
}

double at(const md::Point& p, std::size_t a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

}  // namespace

std::optional<cnc_gcode::arc::Box> arc_extents(const Move& move) {
  if (!move.arc) return std::nullopt;
  const auto [a0, a1] = plane_axes(move.plane);
  if (!move.before[a0] || !move.before[a1] || !move.after[a0] || !move.after[a1]) return std::nullopt;
  auto point = [](const Position& p) {
    return md::Point{p[0].value_or(0), p[1].value_or(0), p[2].value_or(0)};
  };
  auto arc = cnc_gcode::arc::Arc::make(move.plane, false, point(move.before), point(move.after), *move.arc);
  if (!arc) return std::nullopt;
  return arc->extents();
}

void Extents::widen(std::size_t axis, double value) {
  if (std::isnan(value)) return;
  if (!min[axis] || value < *min[axis]) min[axis] = value;
  if (!max[axis] || value > *max[axis]) max[axis] = value;
}

void Extents::widen(const Move& move) {
  for (std::size_t a = 0; a < 3; ++a)
    if (move.after[a]) widen(a, *move.after[a]);
  if (!move.arc) return;
  // As arc_extents, but the arc's angle and box are only worked out when the
  // arc could reach past the extents: its box takes its values among the
  // ends and the centre plus or minus the radius on each axis of the plane,
  // and values within the extents change nothing. (The start lies on the
  // circle; it is checked for the rounding of the centre.) The values it
  // could take on the other axis are the centre's plus 0, which lie between
  // the centre's minus and plus the radius. So skipping gives what widening
  // by the box gives, whatever the extents were, and a pass that starts with
  // none (a piece of a program) widens as one pass over all lines would.
  const auto [a0, a1] = plane_axes(move.plane);
  if (!move.before[a0] || !move.before[a1] || !move.after[a0] || !move.after[a1]) return;
  auto point = [](const Position& p) {
    return md::Point{p[0].value_or(0), p[1].value_or(0), p[2].value_or(0)};
  };
  auto arc = cnc_gcode::arc::Arc::circle(move.plane, false, point(move.before), point(move.after), *move.arc);
  if (!arc) return;
  auto within = [&](std::size_t axis, double value) {
    return min[axis] && max[axis] && *min[axis] <= value && value <= *max[axis];
  };
  const double r = arc->radius;
  if (within(a0, *move.before[a0]) && within(a1, *move.before[a1]) && within(a0, *move.after[a0]) &&
      within(a1, *move.after[a1]) && within(a0, arc->center[0] - r) && within(a0, arc->center[0] + r) &&
      within(a1, arc->center[1] - r) && within(a1, arc->center[1] + r))
    return;
  arc->sweep(move.arc->clockwise);
  const auto box = arc->extents();
  for (std::size_t a : {a0, a1}) {
    widen(a, at(box.min, a));
    widen(a, at(box.max, a));
  }
}

std::optional<schema::Bounds> Extents::bounds() const {
  if (!min[0] && !min[1]) return std::nullopt;
  schema::Bounds b;
  b.min = {min[0].value_or(0), min[1].value_or(0), min[2].value_or(0)};
  b.max = {max[0].value_or(0), max[1].value_or(0), max[2].value_or(0)};
  return b;
}

namespace {

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

std::size_t listed_size(const Analysis& a, Listed which) {
  switch (which) {
    case Listed::origin_moves: return a.origin_moves.size();
    case Listed::home_returns: return a.home_returns.size();
    case Listed::work_offset_changes: return a.work_offset_changes.size();
    case Listed::expressions: return a.expressions.size();
    case Listed::machine_coordinates: return a.machine_coordinates.size();
    case Listed::tools: return a.tools.size();
  }
  return 0;
}

template <class T>
void concatenate(std::vector<T>& into, std::vector<T>&& later) {
  if (into.empty()) {
    into = std::move(later);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
}

}  // namespace

bool same_seed(const Seed& a, const Seed& b) {
  if (!(a.state.modes == b.state.modes)) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!same_bits(a.state.position[i], b.state.position[i])) return false;
  return a.tool == b.tool && same_bits(a.speed, b.speed) && a.feed_seen == b.feed_seen &&
         a.first_work_offset == b.first_work_offset && a.moved == b.moved && a.first_cut == b.first_cut &&
         a.spindle == b.spindle && a.first_position == b.first_position &&
         a.relative_before_first_position == b.relative_before_first_position && a.refused == b.refused &&
         a.filled == b.filled && a.truncated == b.truncated;
}

Pass Pass::from(const Seed& seed) {
  Pass p;
  p.state_ = seed.state;
  p.tool_ = seed.tool;
  p.speed_ = seed.speed;
  p.feed_seen_ = seed.feed_seen;
  p.first_work_offset_ = seed.first_work_offset;
  p.moved_ = seed.moved;
  p.refused_ = seed.refused;
  p.truncated_ = seed.truncated;
  for (std::size_t i = 0; i < listed_count; ++i)
    p.room_[i] = seed.filled[i] >= list_limit ? 0 : static_cast<std::uint32_t>(list_limit - seed.filled[i]);
  // A set-once fact the lines before set is held by a stand-in, so that
  // `line` tests it as it always does and never sets it again; append keeps
  // the earlier pass's fact over it and finish drops it.
  if (seed.first_cut) {
    p.out_.first_cut = 0;
    p.stand_ins_ |= first_cut_bit;
  }
  if (seed.spindle) {
    p.out_.spindle.driven = true;
    p.stand_ins_ |= spindle_bit;
  }
  if (seed.first_position) {
    p.out_.first_position = schema::FirstPosition{};
    p.inches_at_first_position_ = false;
    p.stand_ins_ |= first_position_bit;
  }
  if (seed.relative_before_first_position) {
    p.out_.relative_before_first_position = Entry{};
    p.stand_ins_ |= relative_bit;
  }
  return p;
}

Seed Pass::seed() const {
  Seed s;
  s.state = state_;
  s.tool = tool_;
  s.speed = speed_;
  s.feed_seen = feed_seen_;
  s.first_work_offset = first_work_offset_;
  s.moved = moved_;
  s.first_cut = out_.first_cut.has_value();
  s.spindle = out_.spindle.driven;
  s.first_position = out_.first_position.has_value();
  s.relative_before_first_position = out_.relative_before_first_position.has_value();
  s.refused = refused_;
  for (std::size_t i = 0; i < listed_count; ++i)
    s.filled[i] = static_cast<std::uint32_t>(list_limit - room_[i] + listed_size(out_, static_cast<Listed>(i)));
  s.truncated = truncated_;
  return s;
}

void Pass::append(Pass&& later) {
  // `later` kept no more entries than the room this pass left it, and names
  // in its truncated keys only the lists that overflowed in its lines, in
  // the order they did.
  concatenate(out_.origin_moves, std::move(later.out_.origin_moves));
  concatenate(out_.home_returns, std::move(later.out_.home_returns));
  concatenate(out_.work_offset_changes, std::move(later.out_.work_offset_changes));
  concatenate(out_.expressions, std::move(later.out_.expressions));
  concatenate(out_.machine_coordinates, std::move(later.out_.machine_coordinates));
  concatenate(out_.tools, std::move(later.out_.tools));
  concatenate(out_.truncated, std::move(later.out_.truncated));
  truncated_ |= later.truncated_;
  out_.tool_changes += later.out_.tool_changes;
  if (later.out_.program_end) out_.program_end = std::move(later.out_.program_end);

  // Set-once facts: when this pass holds one (its own or a stand-in), the
  // later one holds a stand-in for it.
  if (!out_.first_cut) {
    out_.first_cut = later.out_.first_cut;
    out_.feed_before_first_cut = later.out_.feed_before_first_cut;
  }
  if (!out_.spindle.driven) out_.spindle = std::move(later.out_.spindle);
  if (!out_.first_position) {
    out_.first_position = later.out_.first_position;
    inches_at_first_position_ = later.inches_at_first_position_;
  }
  if (!out_.relative_before_first_position)
    out_.relative_before_first_position = std::move(later.out_.relative_before_first_position);
  if (!refusal_) refusal_ = std::move(later.refusal_);
  refused_ = refused_ || later.refused_;

  // One pass widens its extents value by value, keeping the first value that
  // lies strictly beyond the minimum (or maximum) so far; the later pass's
  // minimum is the first of its values that does so among its own. Taking it
  // only when it lies strictly below this pass's minimum keeps, among values
  // that compare equal (0 and -0), the first in line order, as one pass
  // would. The shortcut in widen(const Move&) that skips an arc does not
  // depend on where the extents started: it skips only when every value the
  // arc's box can take on its plane (its ends, the centre's coordinates plus
  // the radius, minus it, plus 0) lies within the extents, and widening by a
  // value within them changes nothing; so each pass's extents are those of
  // widening by every box, and the argument above holds for them.
  for (std::size_t a = 0; a < 3; ++a) {
    const auto& lo = later.extents_.min[a];
    const auto& hi = later.extents_.max[a];
    if (lo && (!extents_.min[a] || *lo < *extents_.min[a])) extents_.min[a] = lo;
    if (hi && (!extents_.max[a] || *hi > *extents_.max[a])) extents_.max[a] = hi;
  }

  // The state after both is the later's.
  state_ = later.state_;
  tool_ = later.tool_;
  speed_ = later.speed_;
  feed_seen_ = later.feed_seen_;
  first_work_offset_ = later.first_work_offset_;
  moved_ = later.moved_;
}

void Pass::refuse(line::SourceLine number, const text::Parsed& p, const text::Word& w, bool inches) {
  refused_ = true;
  const std::string text = p.shown();
  refusal_ = error::JobError("outOfRange",
                             fmt::format("Line {} ({}) gives {} {}{}: this server takes values up to {} mm "
                                         "from the origin. Check the program.",
                                         number, text, w.letter, cnc_gcode::number::format(*w.value, 4),
                                         inches ? " in" : " mm", cnc_gcode::number::format(coordinate_limit, 0)))
                 .with_value("line", json::Value(number))
                 .with_text("text", text)
                 .with_text("word", std::string(1, w.letter))
                 .with_number("limit", static_cast<std::uint64_t>(coordinate_limit));
}

void Pass::truncate(Listed which) {
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(which));
  if (truncated_ & bit) return;
  truncated_ |= bit;
  out_.truncated.emplace_back(list_keys[static_cast<std::size_t>(which)]);
}

void Pass::list(std::vector<Entry>& into, Listed which, line::SourceLine number, const text::Parsed& parsed) {
  if (into.size() >= room_[static_cast<std::size_t>(which)]) {
    truncate(which);
    return;
  }
  into.push_back(Entry{number, parsed.shown()});
}

void Pass::line(line::SourceLine number, const text::Parsed& p) {
  if (p.has_expression) {
    list(out_.expressions, Listed::expressions, number, p);
    return;
  }
  if (p.words.empty()) return;
  // The units the line's own words put in force apply to its values.
  bool inches = state_.modes.inches;
  for (const std::int64_t code : p.g) {
    if (code == 200) inches = true;
    if (code == 210) inches = false;
  }
  const text::Word* far = nullptr;
  const LastWords last = last_words(p, inches ? 25.4 : 1.0, refused_ ? nullptr : &far);
  if (far) refuse(number, p, *far, inches);

  for (const std::int64_t code : p.g) {
    if ((code >= 100 && code <= 109) || (code >= 920 && code <= 923)) {
      list(out_.origin_moves, Listed::origin_moves, number, p);
    } else if (code == 540 || code == 550 || code == 560 || code == 570 || code == 580 || code == 590 ||
               code == 591 || code == 592 || code == 593) {
      // The work offset chosen before the first move is the program's own;
      // one first chosen after it changes the frame the program started in,
      // which was G54.
      if (!first_work_offset_) first_work_offset_ = moved_ ? 540 : code;
      if (code != *first_work_offset_)
        list(out_.work_offset_changes, Listed::work_offset_changes, number, p);
    } else if (code == 530) {
      list(out_.machine_coordinates, Listed::machine_coordinates, number, p);
    } else if (code == 280 || code == 300) {
      list(out_.home_returns, Listed::home_returns, number, p);
    }
  }

  if (last.has(ST)) tool_ = tool_number(last.value[ST]);
  if (last.has(SS)) speed_ = last.value[SS];
  if (last.has(SF)) feed_seen_ = true;

  if (!p.m.empty()) {
    if (p.has_m(60)) {
      ++out_.tool_changes;
      if (out_.tools.size() >= room_[static_cast<std::size_t>(Listed::tools)])
        truncate(Listed::tools);
      else
        out_.tools.push_back(ToolChange{tool_, number});
    }

    if (!out_.first_cut && !out_.spindle.driven && (p.has_m(30) || p.has_m(40))) {
      out_.spindle.driven = true;
      out_.spindle.line = number;
      out_.spindle.direction = p.has_m(30) ? "cw" : "ccw";
      out_.spindle.speed = speed_;
    }

    if (p.has_m(20) || p.has_m(300))
      out_.program_end = schema::ProgramEnd{number, p.has_m(300) ? "M30" : "M2"};
  }

  const Report report = step_with(state_, p, move_, last);
  if (report == Report::move || report == Report::probe || report == Report::home) moved_ = true;
  if (report != Report::move) return;

  {
    // The last X word with a value decides, else the last Y word with one.
    const bool decided = last.has(SX) || last.has(SY);
    if (decided && state_.modes.relative && !out_.first_position && !out_.relative_before_first_position)
      out_.relative_before_first_position = Entry{number, p.shown()};
  }

  const auto kind = state_.modes.motion.kind;
  if ((kind == Kind::Linear || kind == Kind::Clockwise || kind == Kind::CounterClockwise) && !out_.first_cut) {
    out_.first_cut = number;
    out_.feed_before_first_cut = feed_seen_;
  }

  extents_.widen(move_);

  if (state_.position[0] && state_.position[1] && !out_.first_position) {
    out_.first_position = schema::FirstPosition{*state_.position[0], *state_.position[1], number};
    inches_at_first_position_ = state_.modes.inches;
  }
}

Analysis Pass::finish() && {
  // The stand-ins of facts the lines before set are no facts of these lines.
  if (stand_ins_ & first_cut_bit) {
    out_.first_cut.reset();
    out_.feed_before_first_cut = false;
  }
  if (stand_ins_ & spindle_bit) out_.spindle = {};
  if (stand_ins_ & first_position_bit) {
    out_.first_position.reset();
    inches_at_first_position_.reset();
  }
  if (stand_ins_ & relative_bit) out_.relative_before_first_position.reset();
  out_.version = 1;
  const bool inches = inches_at_first_position_.value_or(state_.modes.inches);
  out_.units = inches ? "in" : "mm";
  out_.bounds = extents_.bounds();
  return std::move(out_);
}

}  // namespace job_library::analysis
