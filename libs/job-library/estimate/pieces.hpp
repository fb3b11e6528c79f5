#pragma once
// A program's estimate made in pieces that can run at the same time. Each
// piece replays its lines with the planner from a seed, the machine model's
// state where it starts: one a pass with the model alone (`Estimator::model`)
// left there, or a guess that is checked against that state once it is
// known (`follow` tells it from the piece's kept states without replaying
// the whole piece). A piece cannot know how fast the machine enters its first
// block, so it carries both bounds until they meet (`Ledger::piece`); the lines
// before that point are taken from the piece before, which reads on past its
// own end until it reaches them. The records put back in line order give the
// estimate of the whole program, to the bit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "job-library/estimate/machine.hpp"
#include "job-library/produce.hpp"

namespace job_library::estimate::pieces {

inline constexpr std::uint64_t open_end = std::numeric_limits<std::uint64_t>::max();

// Told of the lines a piece reads as its own, or that a follow reads, in
// order, each once parsed: other passes over the same lines take them from
// here instead of reading and parsing them again.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // One line: its bytes with the ending, and its parse. False: tell no more.
  virtual bool line(std::uint64_t size, const text::Parsed& parsed) = 0;
};

// One piece: the lines from a byte offset of the program, read from `in`
// which starts there. Lines are given to the estimator as the whole pass
// gives them: those whose code is not empty.
class Piece {
 public:
  // Without a seed, the top of the program.
  Piece(const Limits& limits, const std::optional<machine::Seed>& seed, std::unique_ptr<produce::ByteReader> in);

  // Reads its own lines: those that start within `bytes` of the piece's
  // start, where the next piece starts, and on until each of them is
  // finished or the program has ended. Stops early, leaving the piece
  // unfinished, once `stop` is set.
  support::Result<> run_own(std::uint64_t bytes, const std::atomic<bool>& stop);
  // Keeps the model's state now and then through its own lines (`states`):
  // after its 1st, 2nd, 4th ... line given, then after every 1024th.
  void keep_states() { keep_states_ = true; }
  // Tells `observer` of each of its own lines as `run_own` reads them.
  void observe(LineObserver* observer) { observer_ = observer; }
  std::span<const machine::Seed> states() const { return states_; }
  // The model's state where its own lines end, where the next piece starts:
  // none until `run_own` has read that far.
  const std::optional<machine::Seed>& boundary() const { return boundary_; }
  // Reads on until every line below `line` (the estimator's numbering) is
  // finished or the program has ended.
  support::Result<> run_until(std::uint64_t line, const std::atomic<bool>& stop);

  bool at_end() const { return at_end_; }
  // Whether the piece's planner has met the whole program's, and from which
  // line on its seconds are the whole program's.
  bool exact() const { return estimator_.ledger().exact(); }
  std::uint64_t exact_from() const { return estimator_.ledger().exact_from(); }
  std::span<const Pending> records() { return estimator_.ledger().records(); }
  // The first line of the piece.
  std::uint64_t first_line() const { return first_line_; }
  // The records' storage, emptied, for a later piece to fill instead of
  // growing its own on fresh memory.
  std::vector<Pending> take_storage();
  void reuse_storage(std::vector<Pending> storage);

 private:
  Estimator estimator_;
  std::unique_ptr<produce::ByteReader> in_;
  produce::LineReader reader_;
  text::Parsed parsed_;
  // Reads and gives one line; `own`: one of the piece's own lines.
  support::Result<> step(bool own);
  LineObserver* observer_ = nullptr;

  std::uint64_t first_line_;
  std::uint64_t read_ = 0;  // bytes
  bool at_end_ = false;
  bool keep_states_ = false;
  std::vector<machine::Seed> states_;
  std::optional<machine::Seed> boundary_;
};

// Whether the `given`-th line given to a piece is one after which it keeps
// its state (see `Piece::keep_states`).
inline bool keeps_state_after(std::uint64_t given) {
  return given >= 1024 ? given % 1024 == 0 : (given & (given - 1)) == 0;
}

// The model's state where the lines of `in` that start within `bytes` end,
// followed from `start`. Given the `states` a piece recorded on those lines
// from another start, and its `boundary`: once the model is in one of them,
// it would go on as the piece's did, and the piece's boundary is the answer
// without reading further. Stops early, failing, once `stop` is set.
// `observer`, when given, is told of every line that starts within `bytes`
// (all of them are then read, the model stopping where it meets a state).
support::Result<machine::Seed> follow(const Limits& limits, const machine::Seed& start, produce::ByteReader& in,
                                      std::uint64_t bytes, std::span<const machine::Seed> states,
                                      const std::optional<machine::Seed>& boundary, const std::atomic<bool>& stop,
                                      LineObserver* observer = nullptr);

// The books of the whole program from the pieces' records, given in line order.
class Assembly {
 public:
  explicit Assembly(const Limits& limits) : books_(limits) {}
  // The records of lines from `from` up to, not including, `to`.
  void add(std::span<const Pending> records, std::uint64_t from, std::uint64_t to);
  Estimate finish() && { return std::move(books_).finish(); }

 private:
  Books books_;
};

// The estimate from the pieces, taken in order. `piece(c)` gives piece c once
// it has run its own lines (`run_own`), or null when there is no piece c (nor
// any after it); `fail` when it could not be had. `release(c)` says piece c is
// no longer needed. A piece whose planner has not met the whole program's by
// its own end is passed over: the piece before reads on through it.
// Fails when `piece` fails, a piece cannot read on, or `stop` is set.
enum class Gave { piece, none, fail };
support::Result<Estimate> assemble(const Limits& limits,
                                   const std::function<Gave(std::size_t c, Piece*& piece)>& piece,
                                   const std::function<void(std::size_t c)>& release, const std::atomic<bool>& stop);

}  // namespace job_library::estimate::pieces
