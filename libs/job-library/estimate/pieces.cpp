#include "job-library/estimate/pieces.hpp"

#include <algorithm>

namespace job_library::estimate::pieces {

Piece::Piece(const Limits& limits, const std::optional<machine::Seed>& seed, std::unique_ptr<produce::ByteReader> in)
    : estimator_(Estimator::piece(limits, seed)),
      in_(std::move(in)),
      reader_(*in_),
      first_line_(seed ? seed->lines + 1 : 1) {}

support::Result<> Piece::step(bool own) {
  std::string_view bytes;
  auto more = reader_.next(bytes);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) {
    estimator_.ledger().drain();
    at_end_ = true;
    return {};
  }
  read_ += bytes.size();
  parsed_.assign_words(produce::without_ending(bytes));
  if (!parsed_.code.empty()) estimator_.parsed_line(parsed_);
  if (own && observer_ && !observer_->line(bytes.size(), parsed_)) observer_ = nullptr;
  return {};
}

std::vector<Pending> Piece::take_storage() {
  std::vector<Pending> storage = std::move(estimator_.ledger().records());
  storage.clear();
  return storage;
}

void Piece::reuse_storage(std::vector<Pending> storage) {
  auto& records = estimator_.ledger().records();
  if (!records.empty() || storage.capacity() <= records.capacity()) return;
  storage.clear();
  records = std::move(storage);
}

support::Result<> Piece::run_own(std::uint64_t bytes, const std::atomic<bool>& stop) {
  // Room for the records of a piece of lines of two dozen bytes or more at
  // once: growing the records step by step copied them over and over.
  estimator_.ledger().records().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 24, 1u << 22)));
  // The whole pass starts the next piece at the first line that starts
  // `bytes` or more past this one's start.
  const std::uint64_t before = first_line_ - 1;
  while (!at_end_ && read_ < bytes) {
    if (stop.load(std::memory_order_relaxed)) return {};
    const std::uint64_t lines = estimator_.ledger().line();
    if (auto r = step(true); !r) return r;
    if (keep_states_ && estimator_.ledger().line() != lines && keeps_state_after(lines + 1 - before))
      states_.push_back(estimator_.seed());
  }
  if (read_ >= bytes) boundary_ = estimator_.seed();
  return run_until(estimator_.ledger().line() + 1, stop);
}

support::Result<> Piece::run_until(std::uint64_t line, const std::atomic<bool>& stop) {
  while (!at_end_ && !estimator_.ledger().finished_below(line)) {
    if (stop.load(std::memory_order_relaxed)) return {};
    if (auto r = step(false); !r) return r;
  }
  return {};
}

support::Result<machine::Seed> follow(const Limits& limits, const machine::Seed& start, produce::ByteReader& in,
                                      std::uint64_t bytes, std::span<const machine::Seed> states,
                                      const std::optional<machine::Seed>& boundary, const std::atomic<bool>& stop,
                                      LineObserver* observer) {
  Estimator model = Estimator::model(limits, start);
  // Set once the model is in a state the piece kept: the answer is then known.
  std::optional<machine::Seed> met;
  produce::LineReader reader(in);
  text::Parsed parsed;
  std::string_view line;
  std::uint64_t read = 0;
  std::uint64_t given = 0;
  std::size_t next = 0;  // the first state not yet passed
  while (read < bytes) {
    if (stop.load(std::memory_order_relaxed)) return support::fail(support::Error("stopped"));
    auto more = reader.next(line);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    read += line.size();
    parsed.assign_words(produce::without_ending(line));
    if (observer && !observer->line(line.size(), parsed)) observer = nullptr;
    if (met && !observer) break;
    if (met || parsed.code.empty()) continue;
    model.parsed_line(parsed);
    ++given;
    if (!boundary || next == states.size() || !keeps_state_after(given)) continue;
    const machine::Seed now = model.seed();
    while (next < states.size() && states[next].lines < now.lines) ++next;
    if (next < states.size() && machine::same_state(now, states[next])) {
      met = *boundary;
      if (!observer) break;
    }
  }
  if (met) return std::move(*met);
  return model.seed();
}

void Assembly::add(std::span<const Pending> records, std::uint64_t from, std::uint64_t to) {
  for (const Pending& r : records) {
    if (r.line < from) continue;
    if (r.line >= to) break;
    books_.take(r);
  }
  // A run of lines without time may go on past `to` and stand there as one
  // record; the lines of it below `to` are accounted here.
  if (to != open_end && to > 1) {
    Pending run;
    run.timed = false;
    run.line = to - 1;
    books_.take(run);
  }
}

support::Result<Estimate> assemble(const Limits& limits,
                                   const std::function<Gave(std::size_t c, Piece*& piece)>& piece,
                                   const std::function<void(std::size_t c)>& release, const std::atomic<bool>& stop) {
  auto failed = [] { return support::fail(support::Error("a piece of the estimate was not made")); };
  Assembly assembly(limits);
  std::size_t current = 0;
  Piece* at = nullptr;
  if (piece(0, at) != Gave::piece) return failed();
  std::uint64_t from = 1;
  for (;;) {
    // The next piece whose planner meets the whole program's past `from`:
    // the current piece reads on up to where it does.
    std::size_t next = current + 1;
    std::uint64_t to = open_end;
    Piece* following = nullptr;
    for (;; ++next) {
      const Gave g = piece(next, following);
      if (g == Gave::fail) return failed();
      if (g == Gave::none) break;
      if (following->exact() && following->exact_from() > from) {
        to = following->exact_from();
        break;
      }
      release(next);
    }
    if (auto r = at->run_until(to, stop); !r) return std::unexpected(std::move(r.error()));
    if (stop.load()) return failed();
    assembly.add(at->records(), from, to);
    release(current);
    if (to == open_end) break;
    current = next;
    at = following;
    from = to;
  }
  return std::move(assembly).finish();
}

}  // namespace job_library::estimate::pieces
