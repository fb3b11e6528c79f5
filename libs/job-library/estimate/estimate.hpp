#pragma once
// The books of a run-time estimate: the machine limits, the planner that plans
// straight moves with junction-deviation cornering and trapezoidal
// acceleration, the charging of every second to the line it belongs to (with
// the time the serial link needs to carry each line), and the table of marks
// from which the time between any two lines is interpolated.
//
// Lengths are millimetres, speeds mm/s, accelerations mm/s², times seconds.
// Pure computation: nothing here fails, reads or writes.

#include <array>
#include <cstdint>
#include <vector>

#include "job-library/estimate/marks.hpp"
#include "job-library/estimate/planner.hpp"

namespace job_library::estimate {

// The machine limits an estimate works with.
struct Limits {
  std::array<double, 3> max_rate{500, 500, 500};     // mm/min per axis ($110 ... $112)
  std::array<double, 3> acceleration{10, 10, 10};    // mm/s² per axis ($120 ... $122)
  double junction_deviation = 0.01;                  // mm ($11)
  double arc_tolerance = 0.002;                      // mm ($12)
  std::uint64_t planner_size = 15;                   // blocks held for look-ahead
  double baud = 115200;                              // bits per second of the serial link
  bool laser = false;                                // $32: spindle commands do not stop the planner

  friend bool operator==(const Limits&, const Limits&) = default;
};

// The feed, rapid and other seconds of a stretch of a program.
struct Seconds {
  double feed = 0;
  double rapid = 0;
  double other = 0;

  double total() const { return feed + rapid + other; }
  friend bool operator==(const Seconds&, const Seconds&) = default;
};

namespace machine {

// The planner's side of the machine model: straight moves and rests.
class Sink {
 public:
  virtual ~Sink() = default;
  // Admits one straight move.
  virtual void block(const Block& block, Tag tag) = 0;
  // Lets the planner run empty and stop.
  virtual void rest() = 0;
};

}  // namespace machine

// The result of an estimate: a plain value, safe to read from several threads.
struct Estimate {
  std::vector<marks::Mark> marks;  // ascending by line, the first at line 0
  double spacing = 0;              // the final mark spacing
  Seconds totals;
  std::uint64_t lines = 0;  // how many lines the estimator was given
  Limits limits;

  // The seconds from the end of line `from` to the end of line `to`; zero
  // when `from` is not below `to`, never negative.
  Seconds between(std::uint64_t from, std::uint64_t to) const;
};

// One line record of the ledger's line queue: a timed line whose seconds are
// still being gathered, or a run of lines that took no time.
struct Pending {
  bool timed = true;
  std::uint64_t line = 0;         // the timed line, or the last line of the run
  Seconds seconds;                // feed, rapid and other (dwell, serial link)
  std::uint64_t open_blocks = 0;  // blocks of the line still in the planner
  std::uint64_t characters = 0;   // bytes of its text without trailing white space
};

// The accounting of finished line records into totals and marks, in line
// order. A line of no time is worth the same whether it stands as a timed
// record of zero seconds or within a run, so records of one program cut into
// pieces and put back in order give the same books as the whole.
class Books {
 public:
  explicit Books(const Limits& limits) : limits_(limits) {}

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

// The ledger's line records in order: a ring that doubles when full and
// never shrinks, so that a steady program reuses the same few slots.
class LineQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Pending& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  Pending& front() { return slots_[head_]; }
  const Pending& front() const { return slots_[head_]; }
  Pending& back() { return (*this)[size_ - 1]; }
  void push_back(const Pending& p) {
    if (size_ == slots_.size()) grow();
    (*this)[size_] = p;
    ++size_;
  }
  void pop_back() { --size_; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow();

  std::vector<Pending> slots_;  // a power of two of them, or none
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class Ledger final : public machine::Sink {
 public:
  explicit Ledger(const Limits& limits);

  // A ledger for a piece of a program cut at line `lines` (that many lines
  // came before): the planner starts empty, as the machine's would not, so
  // until it proves otherwise every block is taken to enter at any speed
  // from zero to the highest the planner allows. Both bounds go through the
  // planner; once they meet, the speeds and so every later second are those
  // of the whole program. Finished records are kept (`records`) rather than
  // accounted.
  static Ledger piece(const Limits& limits, std::uint64_t lines);
  // A ledger that keeps its finished records instead of accounting them,
  // starting at the top of a program.
  static Ledger recording(const Limits& limits);

  // Starts the next line and gives its number (from 1). `characters` is the
  // length of the line's text without trailing white space.
  std::uint64_t start_line(std::uint64_t characters);
  // Adds seconds that are not motion (a dwell) to the line being read.
  void add_other(double seconds);
  // Ends the line being read: folds it away when it took no time, then
  // accounts every line whose blocks have all left the planner.
  void close_line();

  void block(const machine::Block& block, Tag tag) override;
  void rest() override;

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
  // What the planner keeps of a queued block between two commits (same slot
  // as in `queue_`): what the block adds to the speed² it can stop from, and
  // the highest speed² at which it may be entered so that the blocks behind it
  // can stop, from the last fold; `settled` once that bound is the block's own
  // limit, which later blocks can no longer lower.
  struct Fold {
    double rise = 0;
    double bound = 0;
    bool settled = false;
  };
  Fold& fold(std::size_t i) {
    std::size_t at = queue_head_ + i;
    if (at >= folds_.size()) at -= folds_.size();
    return folds_[at];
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
  std::vector<Fold> folds_;
  // Queued blocks whose limit or rise is not a number of at least zero: while
  // any is queued, every fold starts over from the newest block.
  std::size_t unsettling_ = 0;
  // Whether a block came since the last fold of the queue.
  bool tail_moved_ = true;
  double entry_speed_sq_ = 0;

  // A piece's unknown entry: `entry_speed_sq_` is the low bound, this the
  // high one, while `seam_` holds.
  bool seam_ = false;
  double entry_high_sq_ = 0;
  std::uint64_t exact_from_ = 1;

  LineQueue lines_queue_;
  bool recording_ = false;
  std::vector<Pending> records_;
  Books books_;
};

// Whether a program may be estimated in pieces with these limits: the
// seams of pieces rely on every planner speed being a number of at least
// zero, which holds for positive finite rates and accelerations and a
// junction deviation of at least zero.
bool piecewise(const Limits& limits);

}  // namespace job_library::estimate
