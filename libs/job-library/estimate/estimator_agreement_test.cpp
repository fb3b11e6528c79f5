// The estimator reads each line's codes once into a set of bits, leaves the
// frames alone on lines that cannot change them, keeps its line records in a
// ring and stops the planner's backward fold where the bounds can no longer
// move. None of that may change a single bit of what it gives: these tests
// hold it to the plain way of doing the same (kept below as it was written
// first: a search of the codes per question, the frames updated on every line,
// a deque of records and the whole queue folded for every block) over random
// programs that mix every kind of line the model tells apart, under limits
// that take every path of the planner.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/white_space.hpp"
#include "job-library/estimate/estimate.hpp"
#include "job-library/estimate/machine.hpp"
#include "job-library/text.hpp"

namespace job_library::estimate {
namespace {
namespace reference {

using planner::min_of;

namespace {

using cnc_gcode::arc::Arc;
using cnc_gcode::arc::ArcError;
using cnc_gcode::arc::ArcWords;
using cnc_gcode::modes::AxisWords;
using cnc_gcode::modes::Modes;
using cnc_gcode::modes::Motion;
using cnc_gcode::modes::Point;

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

}  // namespace

class RefBooks {
 public:
  explicit RefBooks(const Limits& limits) : limits_(limits) {}

  // Accounts one finished record: a run of lines without time, or a timed
  // line whose blocks have all left the planner.
  void take(const Pending& record);
  // The last line accounted for.
  std::uint64_t accounted() const { return accounted_; }
  std::size_t mark_count() const { return marks_.size(); }
  Estimate finish() &&;

 private:
  Limits limits_;
  marks::Table marks_;
  Seconds totals_;
  std::uint64_t accounted_ = 0;
};

class RefLedger {
 public:
  explicit RefLedger(const Limits& limits);

  // A ledger for a piece of a program cut at line `lines` (that many lines
  // came before): the planner starts empty, as the machine's would not, so
  // until it proves otherwise every block is taken to enter at any speed
  // from zero to the highest the planner allows. Both bounds go through the
  // planner; once they meet, the speeds and so every later second are those
  // of the whole program. Finished records are kept (`records`) rather than
  // accounted.
  static RefLedger piece(const Limits& limits, std::uint64_t lines);
  // A ledger that keeps its finished records instead of accounting them,
  // starting at the top of a program.
  static RefLedger recording(const Limits& limits);

  // Starts the next line and gives its number (from 1). `characters` is the
  // length of the line's text without trailing white space.
  std::uint64_t start_line(std::uint64_t characters);
  // Adds seconds that are not motion (a dwell) to the line being read.
  void add_other(double seconds);
  // Ends the line being read: folds it away when it took no time, then
  // accounts every line whose blocks have all left the planner.
  void close_line();

  void block(const machine::Block& block, Tag tag);
  void rest();

  // Rests, accounts what is left and gives the estimate.
  Estimate finish() &&;
  // Rests and finishes every record, for a recording ledger at the program's end.
  void drain();

  std::uint64_t line() const { return line_; }
  // What the ledger holds at the moment; memory stays within these bounds.
  std::size_t queued_blocks() const { return queue_size_; }
  std::size_t queued_lines() const { return lines_queue_.size(); }
  std::size_t mark_count() const { return books_.mark_count(); }
  // How many blocks were admitted in all (an arc gives one per chord).
  std::uint64_t blocks() const { return blocks_; }

  // For a piece: whether its speeds have met the whole program's, and the
  // first line from which every second it gives is the whole program's.
  bool exact() const { return !seam_; }
  std::uint64_t exact_from() const { return exact_from_; }
  // Whether every line below `line` has been read and finished.
  bool finished_below(std::uint64_t line) const {
    return line_ + 1 >= line && (lines_queue_.empty() || lines_queue_.front().line >= line);
  }
  // The finished records of a recording ledger, in line order.
  std::vector<Pending>& records() { return records_; }

 private:
  planner::Pending& queued(std::size_t i) {
    std::size_t at = queue_head_ + i;
    if (at >= queue_.size()) at -= queue_.size();
    return queue_[at];
  }
  void commit_oldest(bool last);
  void account();
  Pending* timed_record(std::uint64_t line);

  Limits limits_;
  std::uint64_t planner_size_;
  std::uint64_t line_ = 0;
  std::uint64_t blocks_ = 0;

  bool has_previous_ = false;
  std::array<double, 3> previous_direction_{};
  double previous_speed_ = 0;

  std::vector<planner::Pending> queue_;  // circular, room for planner size + 1
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;
  double entry_speed_sq_ = 0;

  // A piece's unknown entry: `entry_speed_sq_` is the low bound, this the
  // high one, while `seam_` holds.
  bool seam_ = false;
  double entry_high_sq_ = 0;
  std::uint64_t exact_from_ = 1;

  std::deque<Pending> lines_queue_;
  bool recording_ = false;
  std::vector<Pending> records_;
  RefBooks books_;
};

class RefEstimator {
 public:
  explicit RefEstimator(const Limits& limits = Limits{});

  // The model alone, without planner or ledger: it follows the state through
  // the lines to give seeds, and its estimate stays empty.
  static RefEstimator model(const Limits& limits);
  // The model alone from `from`, its lines counted on from `from.lines`.
  static RefEstimator model(const Limits& limits, const machine::Seed& from);
  // A piece starting from `seed`, its ledger a piece's (see `RefLedger::piece`);
  // without a seed, the top of the program with a recording ledger.
  static RefEstimator piece(const Limits& limits, const std::optional<machine::Seed>& seed);

  // The state after the lines given so far.
  machine::Seed seed() const;

  // One line from its bytes (without the line ending).
  machine::LineResult line(std::string_view bytes);
  // One line already parsed.
  machine::LineResult parsed_line(const text::Parsed& line);

  // Ends the program: the planner runs empty and the estimate is made.
  Estimate finish() &&;

  const RefLedger& ledger() const { return ledger_; }
  RefLedger& ledger() { return ledger_; }

 private:
  using Point = cnc_gcode::modes::Point;

  // A straight move to `target` (machine coordinates). `feed` is in mm/min
  // (already multiplied by the length in inverse-time mode).
  void straight(const Point& target, bool rapid, double feed);

  cnc_gcode::modes::Modes modes_;
  cnc_gcode::modes::Frames frames_;
  cnc_gcode::modes::Commands commands_;
  Point position_;   // machine coordinates
  double feed_ = 0;  // mm/min, or the inverse-time number under G93
  Limits limits_;
  RefLedger ledger_;
  text::Parsed scratch_;
  bool model_only_ = false;
  std::uint64_t model_lines_ = 0;
};

RefEstimator::RefEstimator(const Limits& limits) : limits_(limits), ledger_(limits) {}

RefEstimator RefEstimator::model(const Limits& limits) {
  RefEstimator e(limits);
  e.model_only_ = true;
  return e;
}

RefEstimator RefEstimator::model(const Limits& limits, const machine::Seed& from) {
  RefEstimator e = model(limits);
  e.modes_ = from.modes;
  e.frames_ = from.frames;
  e.position_ = from.position;
  e.feed_ = from.feed;
  e.model_lines_ = from.lines;
  return e;
}

RefEstimator RefEstimator::piece(const Limits& limits, const std::optional<machine::Seed>& seed) {
  RefEstimator e(limits);
  if (!seed) {
    e.ledger_ = RefLedger::recording(limits);
    return e;
  }
  e.modes_ = seed->modes;
  e.frames_ = seed->frames;
  e.position_ = seed->position;
  e.feed_ = seed->feed;
  e.ledger_ = RefLedger::piece(limits, seed->lines);
  return e;
}

machine::Seed RefEstimator::seed() const {
  return machine::Seed{modes_, frames_, position_, feed_, model_only_ ? model_lines_ : ledger_.line()};
}

machine::LineResult RefEstimator::line(std::string_view bytes) {
  // Without the texts of the tokens, which the machine model never looks at.
  scratch_.assign_words(bytes);
  return parsed_line(scratch_);
}

void RefEstimator::straight(const Point& target, bool rapid, double feed) {
  const std::array<double, 3> delta{target.x - position_.x, target.y - position_.y, target.z - position_.z};
  const double length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  position_ = target;
  if (model_only_ || !(length > epsilon)) return;
  const std::array<double, 3> u{delta[0] / length, delta[1] / length, delta[2] / length};
  const double rate_limit = planner::axis_limit(u, limits_.max_rate) / 60;
  const double speed = rapid ? rate_limit : planner::min_of(feed / 60, rate_limit);
  if (!(speed > 0)) return;
  ledger_.block(machine::Block{length, u, speed, planner::axis_limit(u, limits_.acceleration)},
                rapid ? Tag::Rapid : Tag::Feed);
}

machine::LineResult RefEstimator::parsed_line(const text::Parsed& line) {
  if (model_only_)
    ++model_lines_;
  else
    ledger_.start_line(characters(line.text));
  machine::LineResult result;
  auto close = [&] {
    if (!model_only_) ledger_.close_line();
    result.position = frames_.work_position(position_, modes_);
    return result;
  };

  // Blank and comment-only lines, `%` and expression lines, `$` commands.
  if (line.words.empty() || line.code.starts_with('$')) return close();

  if (auto refused = cnc_gcode::grbl::refusal(line.code, line.words, modes_, feed_)) {
    result.refusal = refused;
    return close();
  }

  Modes updated = modes_;
  updated.apply(line.words);

  std::array<std::optional<double>, letters> value;
  for (const auto& w : line.words)
    if (int i = letter_index(w.letter); i >= 0) value[i] = w.value;
  if (updated.inches)
    for (int i : {X, Y, Z, I, J, K, R})
      if (value[i]) *value[i] *= 25.4;
  const bool any_axis = value[X] || value[Y] || value[Z];

  commands_.g.assign(line.g.begin(), line.g.end());
  commands_.m.assign(line.m.begin(), line.m.end());
  const AxisWords meaning = commands_.axis_words();

  // Where a move in the line's motion mode ends, in machine coordinates.
  auto motion_target = [&](const cnc_gcode::modes::Frames& frames) {
    Point t = position_;
    const Point& offset = frames.work[updated.work_offset_index()];
    for (int a = 0; a < 3; ++a) {
      if (!value[a]) continue;
      at(t, a) = updated.relative ? at(position_, a) + *value[a]
                                  : at(offset, a) + at(frames.g92, a) + *value[a] +
                                        (a == 2 ? frames.tool_length : 0.0);
    }
    return t;
  };

  const bool arc_move = meaning == AxisWords::Motion && any_axis &&
                        (updated.motion.kind == Motion::Kind::Clockwise ||
                         updated.motion.kind == Motion::Kind::CounterClockwise);
  std::optional<Arc> arc;
  if (arc_move) {
    ArcWords words;
    words.offsets = {value[I], value[J], value[K]};
    words.radius = value[R];
    words.clockwise = updated.motion.kind == Motion::Kind::Clockwise;
    words.axes = {value[X].has_value(), value[Y].has_value(), value[Z].has_value()};
    auto made = Arc::make(updated.plane, false, position_, motion_target(frames_), words);
    if (!made) {
      result.refusal = arc_refusal(made.error());
      return close();
    }
    arc = *made;
  }

  // Points where the controller empties its planner before the line runs.
  const bool probing =
      meaning == AxisWords::Motion && any_axis && updated.motion.kind == Motion::Kind::Probe;
  bool sync = line.has_m(60) || probing;
  if (!limits_.laser)
    for (std::int64_t m : {30, 40, 50, 70, 80, 90}) sync = sync || line.has_m(m);
  for (std::int64_t g : {100, 920, 921, 281, 301, 431, 490}) sync = sync || line.has_g(g);
  sync = sync || updated.wcs.value_or(540) != modes_.wcs.value_or(540);
  if (!model_only_) {
    if (line.has_g(40)) {
      ledger_.rest();
      if (value[P] && *value[P] > 0) ledger_.add_other(*value[P]);
    } else if (sync) {
      ledger_.rest();
    }
  }

  if (value[F])
    feed_ = updated.inverse_time ? *value[F] : updated.inches ? *value[F] * 25.4 : *value[F];
  else if (modes_.inverse_time && !updated.inverse_time)
    feed_ = 0;

  modes_ = updated;
  frames_.apply(line.words, commands_, modes_, position_);

  // The feed of a straight move of length `length`, in mm/min.
  auto feed_for = [&](const Point& target) {
    if (!modes_.inverse_time) return feed_;
    const double dx = target.x - position_.x, dy = target.y - position_.y, dz = target.z - position_.z;
    return feed_ * std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  const bool rapid_mode = modes_.motion.kind == Motion::Kind::Rapid;

  switch (meaning) {
    case AxisWords::Machine:
      if (any_axis) {
        Point t = position_;
        for (int a = 0; a < 3; ++a)
          if (value[a]) at(t, a) = *value[a];
        straight(t, rapid_mode, feed_for(t));
      }
      break;
    case AxisWords::Reference: {
      const Point& stored = line.has_g(300) ? frames_.g30 : frames_.g28;
      if (any_axis) {
        straight(motion_target(frames_), true, 0);
        Point t = position_;
        for (int a = 0; a < 3; ++a)
          if (value[a]) at(t, a) = at(stored, a);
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
        double q = (2 * r - tolerance) * tolerance;
        if (q < 0) q = 0;
        double n = q > 0 ? std::floor(std::fabs(0.5 * theta * r) / std::sqrt(q)) : 0;
        n = std::clamp(n, 1.0, 1000000.0);
        const auto segments = static_cast<std::uint64_t>(n);
        double feed = feed_;
        if (modes_.inverse_time) {
          const int normal = normal_axis(arc->plane);
          const double d = at(arc->end, normal) - at(arc->start, normal);
          feed = feed_ * std::sqrt(d * d + (r * theta) * (r * theta));
        }
        if (model_only_)
          position_ = arc->point(segments, segments);
        else
          for (std::uint64_t i = 1; i <= segments; ++i) straight(arc->point(i, segments), false, feed);
      } else {
        const Point t = motion_target(frames_);
        straight(t, rapid_mode, feed_for(t));
      }
      break;
  }

  if (!model_only_ && (probing || line.has_m(0) || line.has_m(10) || line.has_m(20) || line.has_m(300)))
    ledger_.rest();
  return close();
}

Estimate RefEstimator::finish() && { return std::move(ledger_).finish(); }

RefLedger::RefLedger(const Limits& limits)
    : limits_(limits), planner_size_(std::max<std::uint64_t>(limits.planner_size, 1)), books_(limits) {
  queue_.resize(planner_size_ + 1);
}

RefLedger RefLedger::piece(const Limits& limits, std::uint64_t lines) {
  RefLedger l(limits);
  l.line_ = lines;
  l.recording_ = true;
  l.seam_ = true;
  l.entry_high_sq_ = __builtin_inf();
  l.exact_from_ = lines + 1;
  return l;
}

RefLedger RefLedger::recording(const Limits& limits) {
  RefLedger l(limits);
  l.recording_ = true;
  return l;
}


std::uint64_t RefLedger::start_line(std::uint64_t characters) {
  ++line_;
  Pending p;
  p.timed = true;
  p.line = line_;
  p.characters = characters;
  lines_queue_.push_back(p);
  return line_;
}

void RefLedger::add_other(double seconds) {
  if (!lines_queue_.empty() && lines_queue_.back().timed) lines_queue_.back().seconds.other += seconds;
}

void RefLedger::close_line() {
  // A line that took no time joins the run of such lines before it, so that a
  // long stretch of comments or mode changes costs one record.
  if (lines_queue_.size() >= 2) {
    const Pending& newest = lines_queue_.back();
    if (newest.timed && newest.open_blocks == 0 && newest.seconds.feed == 0 &&
        newest.seconds.rapid == 0 && newest.seconds.other == 0) {
      const std::uint64_t line = newest.line;
      lines_queue_.pop_back();
      Pending& before = lines_queue_.back();
      if (!before.timed) {
        before.line = line;
      } else {
        Pending run;
        run.timed = false;
        run.line = line;
        lines_queue_.push_back(run);
      }
    }
  }
  account();
}

void RefLedger::block(const machine::Block& block, Tag tag) {
  ++blocks_;
  if (!lines_queue_.empty() && lines_queue_.back().timed) ++lines_queue_.back().open_blocks;

  double max_entry_sq = 0;
  if (has_previous_) {
    const double junction = planner::junction_speed_sq(previous_direction_, block.direction,
                                                       limits_.acceleration, block.acceleration,
                                                       limits_.junction_deviation);
    const double slower = min_of(previous_speed_, block.speed);
    max_entry_sq = min_of(junction, slower * slower);
  }
  queued(queue_size_) = planner::Pending{block, tag, max_entry_sq, line_};
  ++queue_size_;
  has_previous_ = true;
  previous_direction_ = block.direction;
  previous_speed_ = block.speed;

  while (queue_size_ > planner_size_) commit_oldest(false);
}

void RefLedger::rest() {
  while (queue_size_ > 0) commit_oldest(queue_size_ == 1);
  entry_speed_sq_ = 0;
  entry_high_sq_ = 0;
  has_previous_ = false;
  seam_ = false;
}

void RefLedger::drain() {
  rest();
  account();
}

void RefLedger::commit_oldest(bool last) {
  // The highest speed² at which the oldest block may end so that every block
  // behind it can still stop by the end of the queue.
  double exit_bound = 0;
  if (!last) {
    for (std::size_t i = queue_size_; i-- > 1;) {
      const planner::Pending& p = queued(i);
      exit_bound = min_of(p.max_entry_sq, exit_bound + 2 * p.block.acceleration * p.block.length);
    }
  }
  planner::Pending& oldest = queued(0);
  const double a = oldest.block.acceleration;
  const double exit_sq = min_of(exit_bound, entry_speed_sq_ + 2 * a * oldest.block.length);
  if (seam_) {
    // The exit speed grows with the entry speed, so a block entered at both
    // bounds at once is entered at the whole program's speed, and so is
    // every block after it.
    if (entry_high_sq_ == entry_speed_sq_) {
      seam_ = false;
    } else {
      exact_from_ = oldest.line + 1;
      entry_high_sq_ = min_of(exit_bound, entry_high_sq_ + 2 * a * oldest.block.length);
    }
  }
  const double t =
      planner::block_time(oldest.block.length, oldest.block.speed, a, entry_speed_sq_, exit_sq);
  if (Pending* record = timed_record(oldest.line)) {
    (oldest.tag == Tag::Rapid ? record->seconds.rapid : record->seconds.feed) += t;
    if (record->open_blocks > 0) --record->open_blocks;
  }
  entry_speed_sq_ = exit_sq;
  if (++queue_head_ == queue_.size()) queue_head_ = 0;
  --queue_size_;
}

Pending* RefLedger::timed_record(std::uint64_t line) {
  // Records are in line order and the oldest block's line is near the front.
  for (Pending& p : lines_queue_) {
    if (p.line > line) break;
    if (p.timed && p.line == line) return &p;
  }
  return nullptr;
}

void RefLedger::account() {
  while (!lines_queue_.empty()) {
    Pending& p = lines_queue_.front();
    if (p.timed && p.open_blocks > 0) return;
    if (recording_)
      records_.push_back(p);
    else
      books_.take(p);
    lines_queue_.pop_front();
  }
}

void RefBooks::take(const Pending& p) {
  if (!p.timed) {
    accounted_ = std::max(accounted_, p.line);
    return;
  }
  Seconds s = p.seconds;
  const double moving = s.feed + s.rapid;
  // A moving line lasts at least as long as sending its characters and its
  // line end, at ten bits a character.
  if (moving > 0 && limits_.baud > 0)
    s.other += planner::max_of(static_cast<double>(p.characters + 1) * 10 / limits_.baud - moving, 0);
  const double t = moving + s.other;
  const std::uint64_t h = accounted_;
  auto add = [&] {
    totals_.feed += s.feed;
    totals_.rapid += s.rapid;
    totals_.other += s.other;
    accounted_ = h + 1;
  };
  auto mark = [&](std::uint64_t line) {
    marks_.append(marks::Mark{line, totals_.feed, totals_.rapid, totals_.other});
  };
  if (t >= marks_.spacing()) {
    if (marks_.back().line < h) mark(h);
    add();
    mark(h + 1);
  } else {
    add();
    if (totals_.total() - marks_.back().sum() >= marks_.spacing()) mark(h + 1);
  }
}

Estimate RefBooks::finish() && {
  if (marks_.back().line < accounted_)
    marks_.append(marks::Mark{accounted_, totals_.feed, totals_.rapid, totals_.other});
  Estimate e;
  e.spacing = marks_.spacing();
  e.marks = std::move(marks_).take();
  e.totals = totals_;
  e.lines = accounted_;
  e.limits = limits_;
  return e;
}

Estimate RefLedger::finish() && {
  rest();
  account();
  return std::move(books_).finish();
}


}  // namespace reference

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Random programs of every kind of line the model tells apart: moves in both
// distance modes and both units, arcs in every plane and form (some of them
// refused by their geometry), frame settings, returns, dwells, stops, spindle
// and coolant codes, refused and blank lines, and long runs of moves along one
// direction, whose bounds settle in the planner.
class Programs {
 public:
  explicit Programs(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    if (run_ > 0) {
      --run_;
      u_ += du_;
      v_ += dv_;
      return fmt::format("G1 X{:.3f} Y{:.3f}", u_, v_);
    }
    std::string out = line();
    if (rng_() % 25 == 0) out += " (note)";
    if (rng_() % 40 == 0) out += "  \t";
    return out;
  }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string coordinate() {
    switch (below(8)) {
      case 0: return fmt::format("{}", below(40) - 20);
      case 1: return fmt::format("{:.4f}", uniform(-1, 1));
      case 2: return "0";
      default: return fmt::format("{:.3f}", uniform(-60, 60));
    }
  }
  std::string axes() {
    std::string out;
    const int mask = 1 + below(7);
    for (int a = 0; a < 3; ++a)
      if (mask >> a & 1) out += fmt::format(" {}{}", "XYZ"[a], coordinate());
    return out;
  }
  std::string feed() { return fmt::format(" F{}", std::array{"100", "1200", "2500.5", "0.5", "40000"}[below(5)]); }

  std::string arc() {
    const int p = below(3);
    const char* names[3][4] = {{"X", "Y", "I", "J"}, {"Z", "X", "K", "I"}, {"Y", "Z", "J", "K"}};
    std::string out = below(4) == 0 ? std::array{"G17 ", "G18 ", "G19 "}[p] : "";
    const bool cw = below(2) == 0;
    out += cw ? "G2" : "G3";
    const double i = uniform(-5, 5), j = uniform(-5, 5), a = uniform(0.1, 6.2);
    const double r = std::hypot(i, j);
    const double start = std::atan2(-j, -i);
    const double end = start + (cw ? -a : a);
    const double eu = u_ + i + r * std::cos(end), ev = v_ + j + r * std::sin(end);
    switch (below(10)) {
      case 0:  // a full circle
        out += fmt::format(" {}{:.4f} {}{:.4f} {}{:.4f} {}{:.4f}", names[p][0], u_, names[p][1], v_, names[p][2], i,
                           names[p][3], j);
        break;
      case 1:
      case 2:
        out += fmt::format(" {}{:.4f} {}{:.4f} R{:.4f}", names[p][0], eu, names[p][1], ev,
                           a > std::numbers::pi ? -r : r);
        break;
      case 3:  // no offset, or a radius too small, or an end off the circle
        out += std::array{" X1 Y1", " X50 Y0 R1", " X20 Y20 I1 J0", " I2 J2"}[below(4)];
        break;
      case 4:  // a helix
        out += fmt::format(" {}{:.4f} {}{:.4f} {}{:.4f} {}{:.4f}{}", names[p][0], eu, names[p][1], ev, names[p][2],
                           i, names[p][3], j, fmt::format(" {}{:.3f}", "ZYX"[p], uniform(-3, 3)));
        break;
      default:
        out += fmt::format(" {}{:.4f} {}{:.4f} {}{:.4f} {}{:.4f}", names[p][0], eu, names[p][1], ev, names[p][2], i,
                           names[p][3], j);
    }
    if (below(6) == 0) out += feed();
    u_ = eu;
    v_ = ev;
    return out;
  }

  std::string line() {
    const int pick = below(200);
    if (pick < 40) return std::string(below(3) == 0 ? "" : "G1") + axes() + (below(4) == 0 ? feed() : "");
    if (pick < 55) return "G0" + axes();
    if (pick < 75) return arc();
    if (pick < 80) {
      // A run along one direction.
      run_ = 5 + below(40);
      const double angle = uniform(0, 2 * std::numbers::pi), step = uniform(0.05, 15);
      du_ = step * std::cos(angle);
      dv_ = step * std::sin(angle);
      return fmt::format("G1 X{:.3f} Y{:.3f}{}", u_, v_, feed());
    }
    if (pick < 84) return std::array{"G90", "G91", "G90", "G91.1"}[below(4)];
    if (pick < 88) return std::array{"G20", "G21", "G21", "G20 G0 X1"}[below(4)];
    if (pick < 91) return below(2) == 0 ? "G93" + std::string(below(2) == 0 ? " G1" + axes() + feed() : "") : "G94";
    if (pick < 94)
      return fmt::format("G10 L{} P{}{}", below(2) == 0 ? 2 : 20, below(8), axes());
    if (pick < 97) return below(3) == 0 ? "G92.1" : "G92" + axes();
    if (pick < 101) return std::string(below(2) == 0 ? "G28" : "G30") + (below(2) == 0 ? axes() : "");
    if (pick < 103) return std::array{"G28.1", "G30.1", "G28.1 X3", "G30.1 Y2"}[below(4)];
    if (pick < 106) return below(2) == 0 ? fmt::format("G43.1 Z{}", coordinate()) : "G49";
    if (pick < 110) return std::string("G53 ") + (below(2) == 0 ? "G0" : "G1") + axes();
    if (pick < 114)
      return std::array{"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G54 G1 X1"}[below(8)];
    if (pick < 117) return fmt::format("G4 P{}", std::array{"0", "0.25", "1.5", "-1"}[below(4)]);
    if (pick < 132)
      return std::array{"M3 S1000", "M4 S200", "M5",  "M6 T2", "M7", "M8",      "M9", "M0",
                        "M1",       "M2",      "M30", "S500", "T3", "F300", "M3", "G1 X2 M8"}[below(16)];
    if (pick < 135) return std::array{"G17", "G18", "G19"}[below(3)];
    if (pick < 137) return fmt::format("G38.2 Z{} F100", coordinate());
    if (pick < 139) return below(2) == 0 ? "G80" : "G80 X1";
    if (pick < 145)  // refused one way or another
      return std::array{"G1 X1 G0 Y1", "G5 X1", "X", "G1 G2 X1", "G10 L7 P1 X1", "G43.1 X1", "M3 M5", "G4"}[below(8)];
    if (pick < 150) return std::array{"", "   ", "(only a comment)", "; a note", "$H", "%", "G1 X[1+2]", "$$"}[below(8)];
    if (pick < 152) return "g1 x" + coordinate() + " y" + coordinate();
    return std::string(below(2) == 0 ? "G1" : "") + axes();
  }

  std::mt19937_64 rng_;
  double u_ = 0, v_ = 0;
  int run_ = 0;
  double du_ = 0, dv_ = 0;
};

struct Case {
  const char* name;
  Limits limits;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"default", Limits{}});
  Limits l;
  l.laser = true;
  out.push_back({"laser", l});
  l = Limits{};
  l.planner_size = 1;
  out.push_back({"one block planner", l});
  l = Limits{};
  l.planner_size = 2;
  l.junction_deviation = 0;
  out.push_back({"two blocks, no deviation", l});
  l = Limits{};
  l.junction_deviation = -0.0;
  out.push_back({"negative zero deviation", l});
  l = Limits{};
  l.max_rate = {123.4, 7000, 33.3};
  l.acceleration = {1.5, 250, 0.7};
  l.junction_deviation = 0.05;
  l.arc_tolerance = 0.0005;
  l.baud = 9600;
  l.planner_size = 40;
  out.push_back({"odd rates", l});
  l = Limits{};
  l.acceleration = {3000, 3000, 5000};
  l.max_rate = {9000, 9000, 4000};
  l.baud = 0;
  out.push_back({"fast machine, no link", l});
  l = Limits{};
  l.acceleration[2] = std::numeric_limits<double>::infinity();
  out.push_back({"infinite acceleration", l});
  l = Limits{};
  l.acceleration[0] = 0;
  out.push_back({"zero acceleration", l});
  l = Limits{};
  l.junction_deviation = std::numeric_limits<double>::quiet_NaN();
  out.push_back({"NaN deviation", l});
  l = Limits{};
  l.junction_deviation = -0.02;
  out.push_back({"negative deviation", l});
  l = Limits{};
  l.max_rate[1] = std::numeric_limits<double>::infinity();
  l.planner_size = 5000;
  out.push_back({"infinite rate, long planner", l});
  return out;
}

#define EXPECT_SAME_DOUBLE(a, b) EXPECT_EQ(bits(a), bits(b)) << #a << " " << (a) << " vs " << (b)

void expect_same(const machine::LineResult& a, const machine::LineResult& b) {
  EXPECT_SAME_DOUBLE(a.position.x, b.position.x);
  EXPECT_SAME_DOUBLE(a.position.y, b.position.y);
  EXPECT_SAME_DOUBLE(a.position.z, b.position.z);
  EXPECT_EQ(a.refusal, b.refusal);
}

void expect_same(const Pending& a, const Pending& b) {
  EXPECT_EQ(a.timed, b.timed);
  EXPECT_EQ(a.line, b.line);
  EXPECT_SAME_DOUBLE(a.seconds.feed, b.seconds.feed);
  EXPECT_SAME_DOUBLE(a.seconds.rapid, b.seconds.rapid);
  EXPECT_SAME_DOUBLE(a.seconds.other, b.seconds.other);
  EXPECT_EQ(a.open_blocks, b.open_blocks);
  EXPECT_EQ(a.characters, b.characters);
}

void expect_same(const Estimate& a, const Estimate& b) {
  ASSERT_EQ(a.marks.size(), b.marks.size());
  for (std::size_t i = 0; i < a.marks.size(); ++i) {
    SCOPED_TRACE(fmt::format("mark {}", i));
    EXPECT_EQ(a.marks[i].line, b.marks[i].line);
    EXPECT_SAME_DOUBLE(a.marks[i].feed, b.marks[i].feed);
    EXPECT_SAME_DOUBLE(a.marks[i].rapid, b.marks[i].rapid);
    EXPECT_SAME_DOUBLE(a.marks[i].other, b.marks[i].other);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_SAME_DOUBLE(a.spacing, b.spacing);
  EXPECT_SAME_DOUBLE(a.totals.feed, b.totals.feed);
  EXPECT_SAME_DOUBLE(a.totals.rapid, b.totals.rapid);
  EXPECT_SAME_DOUBLE(a.totals.other, b.totals.other);
  EXPECT_EQ(a.lines, b.lines);
}

void expect_same_ledgers(const Ledger& a, const reference::RefLedger& b) {
  EXPECT_EQ(a.line(), b.line());
  EXPECT_EQ(a.queued_blocks(), b.queued_blocks());
  EXPECT_EQ(a.queued_lines(), b.queued_lines());
  EXPECT_EQ(a.mark_count(), b.mark_count());
  EXPECT_EQ(a.blocks(), b.blocks());
  EXPECT_EQ(a.exact(), b.exact());
  EXPECT_EQ(a.exact_from(), b.exact_from());
  EXPECT_EQ(a.finished_below(a.line()), b.finished_below(b.line()));
}

void expect_same_records(Ledger& a, reference::RefLedger& b) {
  ASSERT_EQ(a.records().size(), b.records().size());
  for (std::size_t i = 0; i < a.records().size(); ++i) {
    SCOPED_TRACE(fmt::format("record {}", i));
    expect_same(a.records()[i], b.records()[i]);
    if (::testing::Test::HasFailure()) return;
  }
}

std::vector<std::string> program(std::uint64_t seed, int lines) {
  Programs p(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) out.push_back(p.next());
  return out;
}

// Feeds both estimators the same lines, as bytes or parsed, comparing what
// each line gives, the state now and then, and the ledgers.
template <class New, class Old>
void run_both(New& fresh, Old& old, const std::vector<std::string>& lines, std::size_t from, std::size_t to,
              bool parsed, bool ledgers) {
  text::Parsed p;
  for (std::size_t i = from; i < to; ++i) {
    SCOPED_TRACE(fmt::format("line {}: {}", i + 1, lines[i]));
    machine::LineResult a, b;
    if (parsed) {
      p.assign_words(lines[i]);
      a = fresh.parsed_line(p);
      b = old.parsed_line(p);
    } else {
      a = fresh.line(lines[i]);
      b = old.line(lines[i]);
    }
    expect_same(a, b);
    if (i % 7 == 0) {
      EXPECT_TRUE(machine::same_state(fresh.seed(), old.seed()));
    }
    if (ledgers && i % 5 == 0) expect_same_ledgers(fresh.ledger(), old.ledger());
    if (::testing::Test::HasFailure()) return;
  }
}

constexpr int program_lines = 1500;
constexpr std::uint64_t seeds = 3;

TEST(EstimatorAgreement, WholeProgramGivesTheSameEstimate) {
  for (const Case& c : cases()) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
      const auto lines = program(seed, program_lines);
      Estimator fresh(c.limits);
      reference::RefEstimator old(c.limits);
      run_both(fresh, old, lines, 0, lines.size(), seed % 2 == 0, true);
      if (HasFailure()) return;
      expect_same(std::move(fresh).finish(), std::move(old).finish());
      if (HasFailure()) return;
    }
  }
}

TEST(EstimatorAgreement, PiecesKeepTheSameRecords) {
  // A recording ledger from the top, and a piece cut in the middle from the
  // state the model gives there, as the parallel estimate runs them.
  for (const Case& c : cases()) {
    for (std::uint64_t seed = 11; seed < 11 + seeds; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
      const auto lines = program(seed, program_lines);
      const std::size_t cut = lines.size() / 3 + seed;

      auto fresh_top = Estimator::piece(c.limits, std::nullopt);
      auto old_top = reference::RefEstimator::piece(c.limits, std::nullopt);
      run_both(fresh_top, old_top, lines, 0, lines.size(), true, true);
      if (HasFailure()) return;
      fresh_top.ledger().drain();
      old_top.ledger().drain();
      expect_same_records(fresh_top.ledger(), old_top.ledger());

      auto fresh_model = Estimator::model(c.limits);
      auto old_model = reference::RefEstimator::model(c.limits);
      run_both(fresh_model, old_model, lines, 0, cut, false, false);
      if (HasFailure()) return;
      const machine::Seed at_cut = old_model.seed();
      auto fresh_from = Estimator::model(c.limits, at_cut);
      auto old_from = reference::RefEstimator::model(c.limits, at_cut);
      run_both(fresh_from, old_from, lines, cut, lines.size(), true, false);

      auto fresh_piece = Estimator::piece(c.limits, at_cut);
      auto old_piece = reference::RefEstimator::piece(c.limits, at_cut);
      run_both(fresh_piece, old_piece, lines, cut, lines.size(), false, true);
      if (HasFailure()) return;
      expect_same_ledgers(fresh_piece.ledger(), old_piece.ledger());
      fresh_piece.ledger().drain();
      old_piece.ledger().drain();
      expect_same_records(fresh_piece.ledger(), old_piece.ledger());
      if (HasFailure()) return;
    }
  }
}

TEST(EstimatorAgreement, LedgerTakesOddBlocksAlike) {
  // Blocks handed to the ledger directly, as no move of the model gives them:
  // lengths and speeds that are not numbers or are infinite, accelerations of
  // zero, so that the planner's bounds leave the numbers of at least zero.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 6> lengths{0.5, 10, 1e-9, inf, nan, 300};
  const std::array<double, 6> speeds{8, 20, inf, nan, 0.1, 3};
  const std::array<double, 5> accelerations{10, 0, inf, nan, 1e-300};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(5);
    Ledger fresh = Ledger::piece(c.limits, 3);
    reference::RefLedger old = reference::RefLedger::piece(c.limits, 3);
    for (int i = 0; i < 3000; ++i) {
      fresh.start_line(static_cast<std::uint64_t>(i % 30));
      old.start_line(static_cast<std::uint64_t>(i % 30));
      const int blocks = static_cast<int>(rng() % 4);
      for (int k = 0; k < blocks; ++k) {
        const double angle = static_cast<double>(rng() % 8) * std::numbers::pi / 4;
        machine::Block b;
        b.direction = {std::cos(angle), std::sin(angle), 0};
        const bool odd = rng() % 6 == 0;
        b.length = odd ? lengths[rng() % lengths.size()] : 0.1 + static_cast<double>(rng() % 100) / 7;
        b.speed = odd ? speeds[rng() % speeds.size()] : 1 + static_cast<double>(rng() % 30);
        b.acceleration = odd ? accelerations[rng() % accelerations.size()] : 10;
        const Tag tag = rng() % 3 == 0 ? Tag::Rapid : Tag::Feed;
        fresh.block(b, tag);
        old.block(b, tag);
      }
      if (rng() % 40 == 0) {
        fresh.add_other(0.5);
        old.add_other(0.5);
      }
      if (rng() % 60 == 0) {
        fresh.rest();
        old.rest();
      }
      fresh.close_line();
      old.close_line();
      expect_same_ledgers(fresh, old);
      if (HasFailure()) return;
    }
    fresh.drain();
    old.drain();
    expect_same_records(fresh, old);
  }
}

}  // namespace
}  // namespace job_library::estimate
