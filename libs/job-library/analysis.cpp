#include "job-library/analysis.hpp"

#include <algorithm>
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
  // circle; it is checked for the rounding of the centre.)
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

void Pass::refuse(line::SourceLine number, const text::Parsed& p, const text::Word& w, bool inches) {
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

void Pass::truncate(const char* key) {
  if (std::find(out_.truncated.begin(), out_.truncated.end(), key) == out_.truncated.end())
    out_.truncated.emplace_back(key);
}

void Pass::list(std::vector<Entry>& into, const char* key, line::SourceLine number, const text::Parsed& parsed) {
  if (into.size() >= list_limit) {
    truncate(key);
    return;
  }
  into.push_back(Entry{number, parsed.shown()});
}

void Pass::line(line::SourceLine number, const text::Parsed& p) {
  if (p.has_expression) {
    list(out_.expressions, "expressions", number, p);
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
  const LastWords last = last_words(p, inches ? 25.4 : 1.0, refusal_ ? nullptr : &far);
  if (far) refuse(number, p, *far, inches);

  for (const std::int64_t code : p.g) {
    if ((code >= 100 && code <= 109) || (code >= 920 && code <= 923)) {
      list(out_.origin_moves, "originMoves", number, p);
    } else if (code == 540 || code == 550 || code == 560 || code == 570 || code == 580 || code == 590 ||
               code == 591 || code == 592 || code == 593) {
      // The work offset chosen before the first move is the program's own;
      // one first chosen after it changes the frame the program started in,
      // which was G54.
      if (!first_work_offset_) first_work_offset_ = moved_ ? 540 : code;
      if (code != *first_work_offset_)
        list(out_.work_offset_changes, "workOffsetChanges", number, p);
    } else if (code == 530) {
      list(out_.machine_coordinates, "machineCoordinates", number, p);
    } else if (code == 280 || code == 300) {
      list(out_.home_returns, "homeReturns", number, p);
    }
  }

  if (last.has(ST)) tool_ = tool_number(last.value[ST]);
  if (last.has(SS)) speed_ = last.value[SS];
  if (last.has(SF)) feed_seen_ = true;

  if (!p.m.empty()) {
    if (p.has_m(60)) {
      ++out_.tool_changes;
      if (out_.tools.size() >= list_limit)
        truncate("tools");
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
  out_.version = 1;
  const bool inches = inches_at_first_position_.value_or(state_.modes.inches);
  out_.units = inches ? "in" : "mm";
  out_.bounds = extents_.bounds();
  return std::move(out_);
}

}  // namespace job_library::analysis
