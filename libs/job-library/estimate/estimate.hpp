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
#include <deque>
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

class Ledger final : public machine::Sink {
 public:
  explicit Ledger(const Limits& limits);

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

  std::uint64_t line() const { return line_; }
  // What the ledger holds at the moment; memory stays within these bounds.
  std::size_t queued_blocks() const { return queue_size_; }
  std::size_t queued_lines() const { return lines_queue_.size(); }
  std::size_t mark_count() const { return marks_.size(); }
  // How many blocks were admitted in all (an arc gives one per chord).
  std::uint64_t blocks() const { return blocks_; }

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

  std::deque<Pending> lines_queue_;
  marks::Table marks_;
  Seconds totals_;
  std::uint64_t accounted_ = 0;  // the last line accounted for
};

}  // namespace job_library::estimate
