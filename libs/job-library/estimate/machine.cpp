/*
 * Runs G-code lines through a model of the controller and charges moves, dwells and planner stops
 * to a ledger. For each line, parsed_line checks for a refusal, works out the new modes, builds
 * the arc if there is one, settles feed, modes and frames in that order, and then sends the motion
 * through straight, which follows the position and hands over blocks. In model-only mode the same
 * steps follow the state without charging the ledger, so such a pass can yield seeds from which a
 * piece starts timing partway through a program.
 */
#include "job-library/estimate/machine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/white_space.hpp"

namespace job_library::estimate {

namespace {

using cnc_gcode::arc::Arc;
using cnc_gcode::arc::ArcError;
using cnc_gcode::arc::ArcWords;
using cnc_gcode::modes::AxisWords;
using cnc_gcode::modes::Modes;
using cnc_gcode::modes::Motion;
using cnc_gcode::modes::Point;

// The machine epsilon of double. A move no longer than this is dropped before its length divides
// the delta.
constexpr double epsilon = 2.220446049250313e-16;

double& at(Point& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }
double at(const Point& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// The letters a step reads, each decided by its last word on the line.
enum Letter { X, Y, Z, I, J, K, R, F, P, letters };

int letter_index(char c) {
  switch (c) {
    case 'X': return X;
    case 'Y': return Y;
    case 'Z': return Z;
    case 'I': return I;
    case 'J': return J;
    case 'K': return K;
    case 'R': return R;
    case 'F': return F;
    case 'P': return P;
    default: return -1;
  }
}

// The G codes the model tells apart, one bit each.
enum GBit : std::uint32_t {
  g4 = 1u << 0,
  g10 = 1u << 1,
  g28 = 1u << 2,
  g28_1 = 1u << 3,
  g30 = 1u << 4,
  g30_1 = 1u << 5,
  g43_1 = 1u << 6,
  g49 = 1u << 7,
  g53 = 1u << 8,
  g92 = 1u << 9,
  g92_1 = 1u << 10,
  g92_2 = 1u << 11,
  g92_3 = 1u << 12,
};
// Codes whose axis words are values to store, not a move.
constexpr std::uint32_t data_codes = g10 | g28_1 | g30_1 | g43_1 | g92 | g92_1 | g92_2 | g92_3;
// Codes that change the frames (and so make the controller empty its planner).
constexpr std::uint32_t frame_codes = g10 | g28_1 | g30_1 | g43_1 | g49 | g92 | g92_1;

// Codes arrive as ten times the G number, so 431 is G43.1. A code not listed gives no bit and acts
// through the modes alone.
std::uint32_t g_bit(std::int64_t code) {
  switch (code) {
    case 40: return g4;
    case 100: return g10;
    case 280: return g28;
    case 281: return g28_1;
    case 300: return g30;
    case 301: return g30_1;
    case 431: return g43_1;
    case 490: return g49;
    case 530: return g53;
    case 920: return g92;
    case 921: return g92_1;
    case 922: return g92_2;
    case 923: return g92_3;
    default: return 0;
  }
}

// The M codes the model tells apart.
enum MBit : std::uint32_t {
  m0 = 1u << 0,
  m1 = 1u << 1,
  m2 = 1u << 2,
  m30 = 1u << 3,
  m60 = 1u << 4,
  m3 = 1u << 5,
  m4 = 1u << 6,
  m5 = 1u << 7,
  m7 = 1u << 8,
  m8 = 1u << 9,
  m9 = 1u << 10,
};
// Program stops and ends: the planner runs empty after the line.
constexpr std::uint32_t stops = m0 | m1 | m2 | m30;
// Spindle and coolant changes, which empty the planner unless in laser mode.
constexpr std::uint32_t spindle_coolant = m3 | m4 | m5 | m7 | m8 | m9;

// Tenfold here too: M3 arrives as 30 and M30 as 300.
std::uint32_t m_bit(std::int64_t code) {
  switch (code) {
    case 0: return m0;
    case 10: return m1;
    case 20: return m2;
    case 300: return m30;
    case 60: return m60;
    case 30: return m3;
    case 40: return m4;
    case 50: return m5;
    case 70: return m7;
    case 80: return m8;
    case 90: return m9;
    default: return 0;
  }
}

// Trailing white space is left out of the count, while spaces inside the line stay in. The loop
// ends when no white space precedes `end`, which also covers an empty line.
std::uint64_t characters(std::string_view text) {
  std::size_t end = text.size();
  while (std::size_t n = cnc_gcode::text::white_space_before(text, end)) end -= n;
  return end;
}

std::uint8_t arc_refusal(ArcError e) {
  switch (e) {
    case ArcError::NoAxisWord: return 32;
    case ArcError::NoOffset: return 35;
    case ArcError::Invalid: return 33;
  }
  return 33;
}

// The normal axis of an arc's plane: Z for G17, Y for G18, X for G19.
int normal_axis(cnc_gcode::modes::Plane plane) {
  switch (plane) {
    case cnc_gcode::modes::Plane::XY: return 2;
    case cnc_gcode::modes::Plane::ZX: return 1;
    case cnc_gcode::modes::Plane::YZ: return 0;
  }
  return 2;
}

// Compares bit patterns instead of values: 0.0 and -0.0 differ, and a NaN equals the same NaN,
// where == would say the opposite in both cases.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(const Point& a, const Point& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

}  // namespace

namespace machine {

// Covers the whole seed, line count included, so two equal seeds start an estimator in the same
// state to the last bit.
bool same_state(const Seed& a, const Seed& b) {
  if (a.lines != b.lines || !(a.modes == b.modes) || !same_bits(a.feed, b.feed) || !same_bits(a.position, b.position))
    return false;
  const auto& f = a.frames;
  const auto& g = b.frames;
  for (std::size_t i = 0; i < f.work.size(); ++i)
    if (!same_bits(f.work[i], g.work[i])) return false;
  return same_bits(f.g28, g.g28) && same_bits(f.g30, g.g30) && same_bits(f.g92, g.g92) &&
         same_bits(f.tool_length, g.tool_length);
}

}  // namespace machine

Estimator::Estimator(const Limits& limits) : limits_(limits), ledger_(limits) {}

// With the flag set, lines are counted in model_lines_ and the ledger gets neither lines nor
// blocks, so the useful result is seed(), not finish().
Estimator Estimator::model(const Limits& limits) {
  Estimator e(limits);
  e.model_only_ = true;
  return e;
}

Estimator Estimator::model(const Limits& limits, const machine::Seed& from) {
  Estimator e = model(limits);
  e.modes_ = from.modes;
  e.frames_ = from.frames;
  e.position_ = from.position;
  e.feed_ = from.feed;
  e.model_lines_ = from.lines;
  return e;
}

// Without a seed the state at the piece's start is unknown, so the ledger records; with one, the
// modes, frames, position and feed carry on from it and the ledger takes up its line count.
Estimator Estimator::piece(const Limits& limits, const std::optional<machine::Seed>& seed) {
  Estimator e(limits);
  if (!seed) {
    e.ledger_ = Ledger::recording(limits);
    return e;
  }
  e.modes_ = seed->modes;
  e.frames_ = seed->frames;
  e.position_ = seed->position;
  e.feed_ = seed->feed;
  e.ledger_ = Ledger::piece(limits, seed->lines);
  return e;
}

// The count comes from whichever side counted the lines, because the ledger sees none in
// model-only mode.
machine::Seed Estimator::seed() const {
  return machine::Seed{modes_, frames_, position_, feed_, model_only_ ? model_lines_ : ledger_.line()};
}

machine::LineResult Estimator::line(std::string_view bytes) {
  // Without the texts of the tokens, which the machine model never looks at.
  scratch_.assign_words(bytes);
  return parsed_line(scratch_);
}

// Takes the target in machine coordinates in mm and the feed in mm/min; a rapid ignores the feed,
// so callers may pass 0. The position moves to the target before the early returns, so a move that
// yields no block still counts for the next one.
void Estimator::straight(const Point& target, bool rapid, double feed) {
  // The model alone only follows the position.
  if (model_only_) {
    position_ = target;
    return;
  }
  const std::array<double, 3> delta{target.x - position_.x, target.y - position_.y, target.z - position_.z};
  const double length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  position_ = target;
  // Written as a negated comparison so that a NaN length is dropped as well.
  if (!(length > epsilon)) return;
  const std::array<double, 3> u{delta[0] / length, delta[1] / length, delta[2] / length};
  // Rates are per minute and blocks per second: along (0.6, 0.8, 0) with limits of 500 and 400
  // mm/min the cap is 500 mm/min, or 8.33 mm/s.
  const double rate_limit = planner::axis_limit(u, limits_.max_rate) / 60;
  const double speed = rapid ? rate_limit : planner::min_of(feed / 60, rate_limit);
  if (!(speed > 0)) return;
  ledger_.block(machine::Block{length, u, speed, planner::axis_limit(u, limits_.acceleration)},
                rapid ? Tag::Rapid : Tag::Feed);
}

machine::LineResult Estimator::parsed_line(const text::Parsed& line) {
  if (model_only_)
    ++model_lines_;
  else
    ledger_.start_line(characters(line.text));
  machine::LineResult result;
  // Each way out goes through here, which keeps start_line and close_line paired and reports the
  // work position even for a refused line.
  auto close = [&] {
    if (!model_only_) ledger_.close_line();
    result.position = frames_.work_position(position_, modes_);
    return result;
  };

  // Blank and comment-only lines, `%` and expression lines, `$` commands.
  if (line.words.empty() || line.code.starts_with('$')) return close();

  // A refused line is still counted, but leaves modes, feed, frames and position as they were.
  if (auto refused = cnc_gcode::grbl::refusal(line.code, line.words, modes_, feed_)) {
    result.refusal = refused;
    return close();
  }

  // One pass over the codes gives the new modes and the codes the model asks about.
  Modes updated = modes_;
  std::uint32_t g = 0;
  for (const std::int64_t code : line.g) {
    updated.apply(code);
    g |= g_bit(code);
  }
  std::uint32_t m = 0;
  for (const std::int64_t code : line.m) m |= m_bit(code);

  // The last word of each letter decides; a word without a number clears it.
  std::array<double, letters> value{};
  unsigned given = 0;
  for (const auto& w : line.words)
    if (int i = letter_index(w.letter); i >= 0) {
      if (w.value) {
        value[i] = *w.value;
        given |= 1u << i;
      } else {
        given &= ~(1u << i);
      }
    }
  auto has = [&](int i) { return (given >> i & 1u) != 0; };
  auto word = [&](int i) { return has(i) ? std::optional<double>(value[i]) : std::nullopt; };
  // F is not in the list, since in inverse time it is no length; it gets its own conversion below.
  // P is a time and is never scaled.
  if (updated.inches)
    for (int i : {X, Y, Z, I, J, K, R})
      if (has(i)) value[i] *= 25.4;
  const bool any_axis = (given & (1u << X | 1u << Y | 1u << Z)) != 0;

  // The order settles lines with several such codes. G92 X0 stores a value and moves nothing,
  // while G53 counts only if no data or reference code is present.
  const AxisWords meaning = (g & data_codes)        ? AxisWords::Data
                            : (g & (g28 | g30))     ? AxisWords::Reference
                            : (g & g53)             ? AxisWords::Machine
                                                    : AxisWords::Motion;

  // Where a move in the line's motion mode ends, in machine coordinates.
  auto motion_target = [&](const cnc_gcode::modes::Frames& frames) {
    // Axes not given keep their current place. With a work offset of 100 and no other shifts, an
    // absolute X5 ends at 105; a relative X5 from 103 ends at 108.
    Point t = position_;
    const Point& offset = frames.work[updated.work_offset_index()];
    for (int a = 0; a < 3; ++a) {
      if (!has(a)) continue;
      at(t, a) = updated.relative ? at(position_, a) + value[a]
                                  : at(offset, a) + at(frames.g92, a) + value[a] +
                                        (a == 2 ? frames.tool_length : 0.0);
    }
    return t;
  };

  const bool arc_move = meaning == AxisWords::Motion && any_axis &&
                        (updated.motion.kind == Motion::Kind::Clockwise ||
                         updated.motion.kind == Motion::Kind::CounterClockwise);
  // The arc is kept in the estimator: an empty std::optional<Arc> here costs
  // a clearing of its whole storage on every line.
  const Arc* arc = nullptr;
  if (arc_move) {
    ArcWords words;
    words.offsets = {word(I), word(J), word(K)};
    words.radius = word(R);
    words.clockwise = updated.motion.kind == Motion::Kind::Clockwise;
    words.axes = {has(X), has(Y), has(Z)};
    auto made = Arc::make(updated.plane, false, position_, motion_target(frames_), words);
    // The arc is built before any state changes, so a refused one leaves modes and position
    // untouched.
    if (!made) {
      result.refusal = arc_refusal(made.error());
      return close();
    }
    arc_ = *made;
    arc = &arc_;
  }

  // Points where the controller empties its planner before the line runs.
  const bool probing =
      meaning == AxisWords::Motion && any_axis && updated.motion.kind == Motion::Kind::Probe;
  const std::uint32_t sync_m = limits_.laser ? m60 : m60 | spindle_coolant;
  // A missing coordinate system counts as 540, that is G54, so naming G54 for the first time is no
  // change. This must compare against the old modes, before they are replaced.
  const bool sync = (m & sync_m) != 0 || probing || (g & frame_codes) != 0 ||
                    updated.wcs.value_or(540) != modes_.wcs.value_or(540);
  if (!model_only_) {
    // The planner empties before the dwell is added, so the moves ahead of it end at a standstill.
    // G4 P0.5 adds 0.5 s; without a positive P there is only the stop.
    if (g & g4) {
      ledger_.rest();
      if (has(P) && value[P] > 0) ledger_.add_other(value[P]);
    } else if (sync) {
      ledger_.rest();
    }
  }

  // F10 in inches becomes 254 mm/min, while an inverse-time F is kept as given. On leaving inverse
  // time without a new F the old value is dropped, because it is a rate per minute and not a
  // speed.
  if (has(F))
    feed_ = updated.inverse_time ? value[F] : updated.inches ? value[F] * 25.4 : value[F];
  else if (modes_.inverse_time && !updated.inverse_time)
    feed_ = 0;

  // Replaced only now: the feed and sync decisions above need the old modes, while the frames and
  // moves below need the new ones.
  modes_ = updated;
  // Only these codes touch the frames; the other lines leave them as they are.
  if (g & frame_codes) {
    commands_.g.assign(line.g.begin(), line.g.end());
    frames_.apply(line.words, commands_, modes_, position_);
  }

  // The feed of a straight move of length `length`, in mm/min.
  auto feed_for = [&](const Point& target) {
    // An inverse-time F is one over the minutes a move takes: F2 over 30 mm gives 60 mm/min, which
    // is half a minute.
    if (!modes_.inverse_time) return feed_;
    const double dx = target.x - position_.x, dy = target.y - position_.y, dz = target.z - position_.z;
    return feed_ * std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  const bool rapid_mode = modes_.motion.kind == Motion::Kind::Rapid;

  switch (meaning) {
    // The words are machine coordinates as they stand, so neither offsets nor relative mode apply.
    case AxisWords::Machine:
      if (any_axis) {
        Point t = position_;
        for (int a = 0; a < 3; ++a)
          if (has(a)) at(t, a) = value[a];
        straight(t, rapid_mode, feed_for(t));
      }
      break;
    // With axis words the move goes through the given point first, and then only the named axes go
    // on to the stored position: G28 Z5 passes Z5 and takes Z alone home. Without any, all three
    // axes go straight there.
    case AxisWords::Reference: {
      const Point& stored = (g & g30) ? frames_.g30 : frames_.g28;
      if (any_axis) {
        straight(motion_target(frames_), true, 0);
        Point t = position_;
        for (int a = 0; a < 3; ++a)
          if (has(a)) at(t, a) = at(stored, a);
        straight(t, true, 0);
      } else {
        straight(stored, true, 0);
      }
      break;
    }
    case AxisWords::Data: break;
    case AxisWords::Motion:
      if (!any_axis || modes_.motion.kind == Motion::Kind::Off) break;
      if (arc) {
        const double r = arc->radius;
        const double theta = arc->travel;
        const double tolerance = std::fmax(limits_.arc_tolerance, 0.000001);
        // Half the chord whose middle lies `tolerance` off the arc, squared. For radius 10, a
        // quarter turn and tolerance 0.002 this is 0.039996, and 7.854 / 0.2 gives 39 segments. A
        // tolerance wider than the circle makes it negative, and the arc ends up as one segment.
        double q = (2 * r - tolerance) * tolerance;
        if (q < 0) q = 0;
        double n = q > 0 ? std::floor(std::fabs(0.5 * theta * r) / std::sqrt(q)) : 0;
        // At least one segment is needed to reach the end; the upper bound limits the blocks a
        // single arc can produce.
        n = std::clamp(n, 1.0, 1000000.0);
        const auto segments = static_cast<std::uint64_t>(n);
        double feed = feed_;
        if (modes_.inverse_time) {
          const int normal = normal_axis(arc->plane);
          // Inverse time covers the whole helix, so the travel along the plane's normal joins the
          // arc length r·theta.
          const double d = at(arc->end, normal) - at(arc->start, normal);
          feed = feed_ * std::sqrt(d * d + (r * theta) * (r * theta));
        }
        // This is the point the loop below ends on, from the same call, so both modes arrive at
        // identical bits, as same_state requires.
        if (model_only_)
          position_ = arc->point(segments, segments);
        else
          for (std::uint64_t i = 1; i <= segments; ++i) straight(arc->point(i, segments), false, feed);
      } else {
        // Worked out after the frames were updated, so a G49 on the same line, which still allows
        // a move, already acts on this target.
        const Point t = motion_target(frames_);
        straight(t, rapid_mode, feed_for(t));
      }
      break;
  }

  // Comes after the motion, so a stop on a line with a move lets that move finish first. A probe
  // thus has the planner emptied on both sides.
  if (!model_only_ && (probing || (m & stops) != 0)) ledger_.rest();
  return close();
}

// Gives up the ledger, so the estimator takes no more lines afterwards.
Estimate Estimator::finish() && { return std::move(ledger_).finish(); }

}  // namespace job_library::estimate
