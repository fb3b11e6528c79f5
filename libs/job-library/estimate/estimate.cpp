#include "job-library/estimate/estimate.hpp"

#include <algorithm>
#include <cmath>

namespace job_library::estimate {

using planner::min_of;

Seconds Estimate::between(std::uint64_t from, std::uint64_t to) const {
  if (from >= to || marks.empty()) return {};
  const marks::Mark a = marks::at(marks, from);
  const marks::Mark b = marks::at(marks, to);
  return {planner::max_of(b.feed - a.feed, 0), planner::max_of(b.rapid - a.rapid, 0), planner::max_of(b.other - a.other, 0)};
}

Ledger::Ledger(const Limits& limits)
    : limits_(limits), planner_size_(std::max<std::uint64_t>(limits.planner_size, 1)), books_(limits) {
  queue_.resize(planner_size_ + 1);
  folds_.resize(planner_size_ + 1);
}

void LineQueue::grow() {
  std::vector<Pending> slots(std::max<std::size_t>(16, slots_.size() * 2));
  for (std::size_t i = 0; i < size_; ++i) slots[i] = (*this)[i];
  slots_ = std::move(slots);
  head_ = 0;
}

Ledger Ledger::piece(const Limits& limits, std::uint64_t lines) {
  Ledger l(limits);
  l.line_ = lines;
  l.recording_ = true;
  l.seam_ = true;
  l.entry_high_sq_ = __builtin_inf();
  l.exact_from_ = lines + 1;
  return l;
}

Ledger Ledger::recording(const Limits& limits) {
  Ledger l(limits);
  l.recording_ = true;
  return l;
}

bool piecewise(const Limits& l) {
  for (std::size_t a = 0; a < 3; ++a)
    if (!(l.max_rate[a] > 0) || !std::isfinite(l.max_rate[a]) || !(l.acceleration[a] > 0) ||
        !std::isfinite(l.acceleration[a]))
      return false;
  return l.junction_deviation >= 0 && std::isfinite(l.junction_deviation) && l.planner_size >= 1 &&
         l.planner_size <= 4096;
}

std::uint64_t Ledger::start_line(std::uint64_t characters) {
  ++line_;
  Pending p;
  p.timed = true;
  p.line = line_;
  p.characters = characters;
  lines_queue_.push_back(p);
  return line_;
}

void Ledger::add_other(double seconds) {
  if (!lines_queue_.empty() && lines_queue_.back().timed) lines_queue_.back().seconds.other += seconds;
}

void Ledger::close_line() {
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

void Ledger::block(const machine::Block& block, Tag tag) {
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
  Fold& f = fold(queue_size_);
  f.rise = 2 * block.acceleration * block.length;
  f.settled = false;
  tail_moved_ = true;
  if (!(max_entry_sq >= 0 && f.rise >= 0)) ++unsettling_;
  ++queue_size_;
  has_previous_ = true;
  previous_direction_ = block.direction;
  previous_speed_ = block.speed;

  while (queue_size_ > planner_size_) commit_oldest(false);
}

void Ledger::rest() {
  while (queue_size_ > 0) commit_oldest(queue_size_ == 1);
  entry_speed_sq_ = 0;
  entry_high_sq_ = 0;
  has_previous_ = false;
  seam_ = false;
}

void Ledger::drain() {
  rest();
  account();
}

void Ledger::commit_oldest(bool last) {
  // The highest speed² at which the oldest block may end so that every block
  // behind it can still stop by the end of the queue.
  double exit_bound = 0;
  if (!last && !tail_moved_) {
    // Nothing added since the last fold, which reached every block now
    // queued after the oldest: folding again would repeat the same
    // operations on the same numbers (the planner running empty).
    exit_bound = fold(1).bound;
  } else if (!last) {
    tail_moved_ = false;
    if (unsettling_ == 0) {
      // With every limit and rise a number of at least zero, a block added at
      // the end can only raise the bounds before it, so a bound that is its
      // block's own limit stays so, and the bounds below it, worked out from
      // it last time, are what the fold would give again.
      std::size_t i = queue_size_;
      while (i-- > 1) {
        Fold& f = fold(i);
        if (f.settled) {
          exit_bound = fold(1).bound;
          break;
        }
        const double limit = queued(i).max_entry_sq;
        const double reach = exit_bound + f.rise;
        f.settled = limit < reach;
        exit_bound = f.settled ? limit : reach;
        f.bound = exit_bound;
      }
    } else {
      for (std::size_t i = queue_size_; i-- > 1;) {
        Fold& f = fold(i);
        exit_bound = min_of(queued(i).max_entry_sq, exit_bound + f.rise);
        f.bound = exit_bound;
        f.settled = false;
      }
    }
  }
  planner::Pending& oldest = queued(0);
  const Fold& oldest_fold = fold(0);
  const double a = oldest.block.acceleration;
  const double exit_sq = min_of(exit_bound, entry_speed_sq_ + oldest_fold.rise);
  if (seam_) {
    // The exit speed grows with the entry speed, so a block entered at both
    // bounds at once is entered at the whole program's speed, and so is
    // every block after it.
    if (entry_high_sq_ == entry_speed_sq_) {
      seam_ = false;
    } else {
      exact_from_ = oldest.line + 1;
      entry_high_sq_ = min_of(exit_bound, entry_high_sq_ + oldest_fold.rise);
    }
  }
  const double t =
      planner::block_time(oldest.block.length, oldest.block.speed, a, entry_speed_sq_, exit_sq);
  if (Pending* record = timed_record(oldest.line)) {
    (oldest.tag == Tag::Rapid ? record->seconds.rapid : record->seconds.feed) += t;
    if (record->open_blocks > 0) --record->open_blocks;
  }
  if (!(oldest.max_entry_sq >= 0 && oldest_fold.rise >= 0)) --unsettling_;
  entry_speed_sq_ = exit_sq;
  if (++queue_head_ == queue_.size()) queue_head_ = 0;
  --queue_size_;
}

Pending* Ledger::timed_record(std::uint64_t line) {
  // Records are in line order and the oldest block's line is near the front.
  for (std::size_t i = 0, n = lines_queue_.size(); i < n; ++i) {
    Pending& p = lines_queue_[i];
    if (p.line > line) break;
    if (p.timed && p.line == line) return &p;
  }
  return nullptr;
}

void Ledger::account() {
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

void Books::take(const Pending& p) {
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

Estimate Books::finish() && {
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

Estimate Ledger::finish() && {
  rest();
  account();
  return std::move(books_).finish();
}

}  // namespace job_library::estimate
