#pragma once
// The machine model of the run-time estimator: a Grbl controller replayed line
// by line, with its modal state and coordinate frames, the lines it refuses,
// straight moves and arcs cut into chords as the controller cuts them, and the
// points where it empties its planner. Its moves and rests go to the ledger.
//
// Lines are numbered by the estimator, 1 for the first line it is given.
// Callers give every line whose decoded text is not blank, in order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/modes.hpp"
#include "job-library/estimate/estimate.hpp"
#include "job-library/text.hpp"

namespace job_library::estimate {

namespace machine {

// What became of one line.
struct LineResult {
  cnc_gcode::modes::Point position;     // in work coordinates, after the line
  std::optional<std::uint8_t> refusal;  // the Grbl error number of a refused line
};

// The machine model's state between two lines: all a piece of a program
// needs to be replayed as the controller would replay it after what came
// before.
struct Seed {
  cnc_gcode::modes::Modes modes;
  cnc_gcode::modes::Frames frames;
  cnc_gcode::modes::Point position;  // machine coordinates
  double feed = 0;
  std::uint64_t lines = 0;  // lines given before
};

// Whether two states are the same to the bit: a model that leaves both goes
// on the same way through any lines. Numbers are compared by their bits, so
// that a zero and a negative zero (which an arc's angle tells apart) differ,
// and a NaN is the same only as a NaN of the same bits.
bool same_state(const Seed& a, const Seed& b);

}  // namespace machine

class Estimator {
 public:
  explicit Estimator(const Limits& limits = Limits{});

  // The model alone, without planner or ledger: it follows the state through
  // the lines to give seeds, and its estimate stays empty.
  static Estimator model(const Limits& limits);
  // The model alone from `from`, its lines counted on from `from.lines`.
  static Estimator model(const Limits& limits, const machine::Seed& from);
  // A piece starting from `seed`, its ledger a piece's (see `Ledger::piece`);
  // without a seed, the top of the program with a recording ledger.
  static Estimator piece(const Limits& limits, const std::optional<machine::Seed>& seed);

  // The state after the lines given so far.
  machine::Seed seed() const;

  // One line from its bytes (without the line ending).
  machine::LineResult line(std::string_view bytes);
  // One line already parsed.
  machine::LineResult parsed_line(const text::Parsed& line);

  // Ends the program: the planner runs empty and the estimate is made.
  Estimate finish() &&;

  const Ledger& ledger() const { return ledger_; }
  Ledger& ledger() { return ledger_; }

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
  Ledger ledger_;
  text::Parsed scratch_;
  cnc_gcode::arc::Arc arc_;  // the arc of the line being read
  bool model_only_ = false;
  std::uint64_t model_lines_ = 0;
};

}  // namespace job_library::estimate
