#include "job-library/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

Report step(State& state, const text::Parsed& line, Move& move) {
  // A program that has chosen no work offset runs in G54 (Modes::wcs), so a
  // later choice of another one moves every known position.
  const auto before_wcs = state.modes.wcs.value_or(540);
  state.modes.apply(line.words);
  if (state.modes.wcs.value_or(540) != before_wcs) state.position = {};
  if (line.has_g(490)) state.position[2].reset();

  const double scale = state.modes.inches ? 25.4 : 1.0;
  // The last word of each letter that matters here, in one pass.
  std::array<std::optional<double>, 7> last;  // X Y Z I J K R
  std::array<bool, 7> seen{};
  for (auto it = line.words.rbegin(); it != line.words.rend(); ++it) {
    int slot = -1;
    switch (it->letter) {
      case 'X': slot = 0; break;
      case 'Y': slot = 1; break;
      case 'Z': slot = 2; break;
      case 'I': slot = 3; break;
      case 'J': slot = 4; break;
      case 'K': slot = 5; break;
      case 'R': slot = 6; break;
      default: continue;
    }
    if (seen[static_cast<std::size_t>(slot)]) continue;
    seen[static_cast<std::size_t>(slot)] = true;
    last[static_cast<std::size_t>(slot)] = it->value;
  }
  std::array<std::optional<double>, 3> given;
  bool any = false;
  for (std::size_t a = 0; a < 3; ++a) {
    if (last[a]) {
      given[a] = *last[a] * scale;
      any = true;
    }
  }

  // A line without G codes moves in the active frame.
  auto kind = md::AxisWords::Motion;
  if (!line.g.empty()) {
    state.commands.g.assign(line.g.begin(), line.g.end());
    kind = state.commands.axis_words();
  }
  switch (kind) {
    case md::AxisWords::Machine:
      for (std::size_t a = 0; a < 3; ++a)
        if (given[a]) state.position[a].reset();
      return any ? Report::machine : Report::nothing;
    case md::AxisWords::Reference:
      state.position = {};
      return Report::home;
    case md::AxisWords::Data: {
      const bool g92 = line.has_g(920);
      for (std::size_t a = 0; a < 3; ++a) {
        if (!given[a]) continue;
        if (g92)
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
  move.arc.reset();
  if (move.motion.kind == Kind::Clockwise || move.motion.kind == Kind::CounterClockwise) {
    cnc_gcode::arc::ArcWords words;
    for (std::size_t a = 0; a < 3; ++a) {
      if (last[3 + a]) words.offsets[a] = *last[3 + a] * scale;
      words.axes[a] = given[a].has_value();
    }
    if (last[6]) words.radius = *last[6] * scale;
    words.clockwise = move.motion.kind == Kind::Clockwise;
    move.arc = words;
  }
  return Report::move;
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
  if (move.arc) {
    if (auto box = arc_extents(move)) {
      for (std::size_t a : plane_axes(move.plane)) {
        widen(a, at(box->min, a));
        widen(a, at(box->max, a));
      }
    }
  }
}

std::optional<schema::Bounds> Extents::bounds() const {
  if (!min[0] && !min[1]) return std::nullopt;
  schema::Bounds b;
  b.min = {min[0].value_or(0), min[1].value_or(0), min[2].value_or(0)};
  b.max = {max[0].value_or(0), max[1].value_or(0), max[2].value_or(0)};
  return b;
}

void Pass::check_range(line::SourceLine number, const text::Parsed& p) {
  // The units the line's own words put in force apply to its values.
  bool inches = state_.modes.inches;
  for (const auto& w : p.words)
    if (w.letter == 'G' && w.value) {
      const auto code = cnc_gcode::gcode::code_of(*w.value);
      if (code == 200) inches = true;
      if (code == 210) inches = false;
    }
  for (const auto& w : p.words) {
    if (!w.value || std::string_view("XYZIJKR").find(w.letter) == std::string_view::npos) continue;
    const double mm = *w.value * (inches ? 25.4 : 1.0);
    if (std::fabs(mm) <= coordinate_limit) continue;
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
    return;
  }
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
  if (!refusal_) check_range(number, p);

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

  if (auto t = last_value(p, 'T')) tool_ = tool_number(*t);
  if (auto s = last_value(p, 'S')) speed_ = *s;
  if (last_value(p, 'F')) feed_seen_ = true;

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

  const Report report = step(state_, p, move_);
  if (report == Report::move || report == Report::probe || report == Report::home) moved_ = true;
  if (report != Report::move) return;

  {
    // The last X word with a value decides, else the last Y word with one.
    const bool decided = last_value(p, 'X').has_value() || last_value(p, 'Y').has_value();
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
