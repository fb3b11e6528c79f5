#include "server/job/analyse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cnc-gcode/white_space.hpp"
#include "job-library/analysis.hpp"
#include "job-library/estimate/machine.hpp"
#include "job-library/estimate/pieces.hpp"
#include "job-library/produce.hpp"
#include "job-library/text.hpp"
#include "server/job/parsed_lines.hpp"
#include "server/runtime/pool.hpp"

namespace job::work {

namespace job_analyse_detail {

namespace est = job_library::estimate;
namespace produce = job_library::produce;

// A stored file read from a byte offset on.
class FileFrom final : public produce::ByteReader {
 public:
  FileFrom(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
  ~FileFrom() override { ::close(fd_); }
  FileFrom(const FileFrom&) = delete;
  FileFrom& operator=(const FileFrom&) = delete;

  support::Result<std::size_t> read(std::span<char> into) override {
    for (;;) {
      ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset_));
      if (n >= 0) {
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
    }
  }

 private:
  int fd_;
  std::uint64_t offset_;
};

support::Result<std::unique_ptr<produce::ByteReader>> open_from(const std::filesystem::path& path,
                                                                std::uint64_t offset) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  return std::unique_ptr<produce::ByteReader>(std::make_unique<FileFrom>(fd, offset));
}

// The estimate in one pass over the first `lines` lines of the program (all
// when none), as the analysis gives them.
support::Result<est::Estimate> single_pass(const ProgramBytes& bytes, const est::Limits& limits,
                                           std::optional<std::uint64_t> lines) {
  auto opened = bytes.open(0);
  if (!opened) return support::fail(std::move(opened.error()));
  produce::LineReader reader(**opened);
  est::Estimator estimator(limits);
  job_library::text::Parsed parsed;
  std::string_view line;
  for (std::uint64_t number = 0; !lines || number < *lines; ++number) {
    auto more = reader.next(line);
    if (!more) return support::fail(std::move(more.error()));
    if (!*more) break;
    parsed.assign_words(produce::without_ending(line));
    if (!parsed.code.empty()) estimator.parsed_line(parsed);
  }
  return std::move(estimator).finish();
}

// A stored file, each reader with its own descriptor.
class FileBytes final : public ProgramBytes {
 public:
  explicit FileBytes(std::filesystem::path path) : path_(std::move(path)) {}
  support::Result<std::unique_ptr<produce::ByteReader>> open(std::uint64_t offset) const override {
    return open_from(path_, offset);
  }
  std::optional<std::uint64_t> size_bound() const override {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path_, error);
    if (error) return std::nullopt;
    return size;
  }

 private:
  std::filesystem::path path_;
};

// The pieces of one analysis and the threads working on them. The lines'
// reader publishes where each piece starts and how many lines come before
// it, at the pace it reads. A piece cannot wait for the machine's state at
// its start, which only a pass through every line before it gives: its
// helper guesses it, following the model from the latest state known over
// a lead-in of lines just before the piece (a program's moves set most of
// the state again soon), and runs the piece from the guess, keeping its
// state now and then. The chain then goes through the pieces in order with
// the true state at each start, the state at the end of the piece before:
// a piece whose guess was the true state to the bit is the whole program's
// as it is, and its state at its end is the next piece's true start. When
// the guess was wrong, the model alone follows the piece from its true
// start until it is in a state the piece kept (the piece's state at its end
// is then the true one too), or through the whole piece, and the piece runs
// again from its true start. Helpers run pieces in order, no more held at
// once than `window`; one of them puts the pieces' records together as they
// are made from their true starts.
class Pieces {
 public:
  Pieces(const ProgramBytes& bytes, const est::Limits& limits, std::uint64_t piece_bytes, unsigned helpers,
         std::size_t most_pieces)
      : bytes_(bytes), limits_(limits), piece_bytes_(piece_bytes), helpers_(helpers), window_(helpers + 2) {
    slots_.reserve(most_pieces);
  }
  ~Pieces() { stop_and_wait(); }

  // The bytes of the lead-in before a piece, from which its start is guessed.
  static std::uint64_t lead_bytes(std::uint64_t piece_bytes) {
    return std::min<std::uint64_t>({piece_bytes / 2, std::max<std::uint64_t>(piece_bytes / 16, 4096), 32u << 10});
  }

  // Starts the helpers; the first piece starts at the top.
  void start() {
    publish(0, 0, 0);
    for (unsigned i = 0; i < helpers_; ++i) workers_.spawn([this] { replay(); });
    workers_.spawn([this] { chain(); });
    workers_.spawn([this] { assemble(); });
  }

  // A piece starting at `offset` after `lines` lines given to the estimate,
  // its lead-in starting at `lead`; false once no more fit.
  bool publish(std::uint64_t offset, std::uint64_t lines, std::uint64_t lead) {
    std::lock_guard lock(mutex_);
    if (slots_.size() == slots_.capacity()) return false;
    auto slot = std::make_unique<Slot>();
    slot->offset = offset;
    slot->lines = lines;
    slot->lead = lead;
    slots_.push_back(std::move(slot));
    changed_.notify_all();
    return true;
  }

  // No more pieces: the last runs to the program's end.
  void seeded() {
    std::lock_guard lock(mutex_);
    seeded_ = true;
    changed_.notify_all();
  }

  // The estimate of the whole program; none when a piece failed or the work
  // was stopped, and the caller makes it in one pass.
  std::optional<est::Estimate> result() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return assembled_ || stop_.load(); });
    auto out = std::move(estimate_);
    lock.unlock();
    stop_and_wait();
    return out;
  }

  void stop_and_wait() {
    stop_.store(true);
    {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    workers_.join();
  }

  // How many pieces ran again from their true start.
  std::size_t reruns() const { return reruns_made_; }

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::uint64_t lines = 0;
    std::uint64_t lead = 0;
    // The start the piece runs from: its guess, then its true start. None
    // for the first piece, which starts at the top.
    std::optional<est::machine::Seed> seed;
    std::unique_ptr<est::pieces::Piece> piece;
    bool ran = false;
    bool failed = false;
    bool made = false;  // ran from its true start
  };

  // The guessed start of `slot`: the model followed from `base` over the
  // lead-in. A lead-in from the top is followed from the top's state, and
  // the guess is then the true start. Without a base, the state after the
  // program's first lines is one: the modes a program sets at its top
  // mostly stay.
  std::optional<est::machine::Seed> guess(const Slot& slot, std::optional<est::machine::Seed> base) {
    if (slot.lead == 0) {
      base = est::machine::Seed{};
    } else if (!base) {
      auto top = bytes_.open(0);
      if (!top) return std::nullopt;
      auto followed = est::pieces::follow(limits_, {}, **top, std::min(slot.lead, lead_bytes(piece_bytes_)), {},
                                          std::nullopt, stop_);
      if (!followed) return std::nullopt;
      base = std::move(*followed);
    }
    auto in = bytes_.open(slot.lead);
    if (!in) return std::nullopt;
    auto followed = est::pieces::follow(limits_, *base, **in, slot.offset - slot.lead, {}, std::nullopt, stop_);
    if (!followed) return std::nullopt;
    followed->lines = slot.lines;
    return std::move(*followed);
  }

  // Runs `slot` from `seed` (none: the top).
  std::unique_ptr<est::pieces::Piece> run(const Slot& slot, const std::optional<est::machine::Seed>& seed,
                                          bool keep_states) {
    auto in = bytes_.open(slot.offset);
    if (!in) return nullptr;
    auto piece = std::make_unique<est::pieces::Piece>(limits_, seed, std::move(*in));
    if (keep_states) piece->keep_states();
    std::vector<est::Pending> storage;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        storage = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    piece->reuse_storage(std::move(storage));
    if (!piece->run_own(piece_bytes_, stop_)) return nullptr;
    return piece;
  }

  void replay() {
    for (;;) {
      Slot* slot = nullptr;
      bool again = false;
      std::optional<est::machine::Seed> base;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_.load() || !again_.empty() || (claimed_ < slots_.size() && held_ < window_) ||
                 (seeded_ && claimed_ == slots_.size() && chained_);
        });
        if (stop_.load()) return;
        if (!again_.empty()) {
          slot = slots_[again_.front()].get();
          again_.pop_front();
          again = true;
        } else if (claimed_ < slots_.size() && held_ < window_) {
          slot = slots_[claimed_++].get();
          ++held_;
          base = latest_;
        } else {
          return;
        }
      }
      std::unique_ptr<est::pieces::Piece> piece;
      std::optional<est::machine::Seed> seed;
      bool ok = true;
      if (again) {
        seed = slot->seed;
      } else if (slot->offset > 0) {
        seed = guess(*slot, std::move(base));
        ok = seed.has_value();
      }
      if (ok) piece = run(*slot, seed, !again && slot->offset > 0);
      std::lock_guard lock(mutex_);
      if (!again) slot->seed = std::move(seed);
      slot->piece = std::move(piece);
      slot->failed = !slot->piece;
      slot->ran = true;
      // A piece run again runs from its true start; the chain tells of the
      // others, the first among them.
      slot->made = again;
      changed_.notify_all();
    }
  }

  // Goes through the pieces in order, each once it has run from its guess,
  // with the true state at its start.
  void chain() {
    std::optional<est::machine::Seed> start;  // none: the top
    for (std::size_t c = 0;; ++c) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_.load() || (c < slots_.size() && slots_[c]->ran) || (seeded_ && c >= slots_.size());
        });
        if (stop_.load()) return;
        if (c >= slots_.size()) {
          chained_ = true;
          changed_.notify_all();
          return;
        }
        slot = slots_[c].get();
        if (slot->failed) {
          stop_.store(true);
          changed_.notify_all();
          return;
        }
      }
      std::optional<est::machine::Seed> next;
      if (c == 0 || (start && slot->seed && est::machine::same_state(*slot->seed, *start))) {
        next = slot->piece->boundary();
        std::lock_guard lock(mutex_);
        slot->made = true;
      } else {
        // The piece's records are not the program's: it runs again from its
        // true start, while its kept states give the next start.
        std::unique_ptr<est::pieces::Piece> wrong;
        {
          std::lock_guard lock(mutex_);
          wrong = std::move(slot->piece);
          slot->seed = start;
          slot->ran = false;
          again_.push_back(c);
          ++reruns_made_;
          changed_.notify_all();
        }
        auto in = bytes_.open(slot->offset);
        std::optional<support::Result<est::machine::Seed>> followed;
        if (in && start)
          followed =
              est::pieces::follow(limits_, *start, **in, piece_bytes_, wrong->states(), wrong->boundary(), stop_);
        if (!followed || !*followed) {
          stop_.store(true);
          std::lock_guard lock(mutex_);
          changed_.notify_all();
          return;
        }
        next = std::move(**followed);
        // An own end the piece never reached: the program ended in it.
        if (!wrong->boundary()) next.reset();
      }
      std::lock_guard lock(mutex_);
      if (next) latest_ = next;
      start = std::move(next);
      changed_.notify_all();
    }
  }

  // Waits until piece `c` has run from its true start (and gives it) or
  // there is no such piece.
  est::pieces::Gave wait_for(std::size_t c, est::pieces::Piece*& piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stop_.load() || (c < slots_.size() && slots_[c]->ran && (slots_[c]->made || slots_[c]->failed)) ||
             (seeded_ && c >= slots_.size());
    });
    if (stop_.load()) return est::pieces::Gave::fail;
    if (c >= slots_.size()) return est::pieces::Gave::none;
    if (slots_[c]->failed) return est::pieces::Gave::fail;
    piece = slots_[c]->piece.get();
    return est::pieces::Gave::piece;
  }

  void release(std::size_t c) {
    std::lock_guard lock(mutex_);
    // The records' memory goes to the next piece, already in place.
    if (slots_[c]->piece) spare_.push_back(slots_[c]->piece->take_storage());
    slots_[c]->piece.reset();
    --held_;
    changed_.notify_all();
  }

  void assemble() {
    auto made = est::pieces::assemble(
        limits_, [this](std::size_t c, est::pieces::Piece*& piece) { return wait_for(c, piece); },
        [this](std::size_t c) { release(c); }, stop_);
    std::lock_guard lock(mutex_);
    if (made) {
      estimate_ = std::move(*made);
      assembled_ = true;
    } else {
      stop_.store(true);
    }
    changed_.notify_all();
  }

  const ProgramBytes& bytes_;
  est::Limits limits_;
  std::uint64_t piece_bytes_;
  unsigned helpers_;
  std::size_t window_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::vector<est::Pending>> spare_;
  bool seeded_ = false;
  std::size_t claimed_ = 0;
  std::size_t held_ = 0;
  std::deque<std::size_t> again_;  // pieces to run again from their true start
  bool chained_ = false;           // the chain has been through every piece
  std::size_t reruns_made_ = 0;
  // The latest true start the chain knows, from which guesses start.
  std::optional<est::machine::Seed> latest_;
  std::atomic<bool> stop_{false};
  bool assembled_ = false;
  std::optional<est::Estimate> estimate_;
  rt::Helpers workers_;
};

}  // namespace job_analyse_detail

support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options) {
  return analyse(job_analyse_detail::FileBytes(program.path()), limits, options);
}

support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits,
                                  std::shared_ptr<Early> early) {
  if (early && early->limits == limits) return std::move(early->analysed);
  return analyse(program, limits);
}

support::Result<Analysed> analyse(const ProgramBytes& bytes, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options) {
  namespace detail = job_analyse_detail;
  const std::optional<std::uint64_t> bound = bytes.size_bound();
  const std::uint64_t size = bound.value_or(0);
  const std::uint64_t piece_bytes = std::max<std::uint64_t>(options.piece_bytes, 1);
  const unsigned helpers = options.helpers ? options.helpers : std::max(1u, rt::usable_cores()) - 1;
  const bool in_pieces = bound && helpers >= 1 && size / 2 >= piece_bytes && job_library::estimate::piecewise(limits);

  auto opened = bytes.open(0);
  if (!opened) return support::fail(std::move(opened.error()));
  // The line reader ends lines at LF, CR or CR LF across reads, as the store counts them.
  job_library::produce::LineReader reader(**opened);
  job_library::analysis::Pass pass;
  std::optional<job_library::estimate::Estimator> whole;
  std::optional<detail::Pieces> pieces;
  if (in_pieces) {
    pieces.emplace(bytes, limits, piece_bytes, helpers, static_cast<std::size_t>(size / piece_bytes + 2));
    pieces->start();
  } else {
    whole.emplace(limits);
  }
  std::uint64_t number = 0;
  std::uint64_t non_blank = 0;
  std::uint64_t offset = 0;
  // The lines given to the estimate so far: those whose code is not empty.
  std::uint64_t given = 0;
  std::uint64_t next_piece = piece_bytes;
  // A piece starts at the first line at or past its place, and one more may
  // start at the end. Its lead-in starts at the first line at or past
  // `lead_bytes` before that place (at the piece's own start when none).
  const std::uint64_t lead_bytes = detail::Pieces::lead_bytes(piece_bytes);
  std::uint64_t next_lead = piece_bytes - lead_bytes;
  std::optional<std::uint64_t> lead;
  auto seed_pieces = [&] {
    if (!in_pieces) return;
    if (!lead && offset >= next_lead) lead = offset;
    if (offset >= next_piece) {
      if (pieces->publish(offset, given, *lead)) {
        next_piece = offset + piece_bytes;
        next_lead = next_piece - lead_bytes;
        lead.reset();
      } else {
        next_piece = next_lead = std::numeric_limits<std::uint64_t>::max();
      }
    }
  };
  // One line; false once the program is refused.
  auto take = [&](std::uint64_t size, bool blank, const job_library::text::Parsed& parsed) {
    seed_pieces();
    offset += size;
    ++number;
    if (!blank) ++non_blank;
    pass.line(number, parsed);
    if (pass.refusal()) return false;
    if (parsed.code.empty()) return true;
    if (in_pieces)
      ++given;
    else
      whole->parsed_line(parsed);
    return true;
  };
  const std::uint64_t stretch_bytes = std::max<std::uint64_t>(options.stretch_bytes, 1);
  const unsigned parsers =
      options.parsers ? options.parsers
                      : (bound && size / 2 > stretch_bytes ? std::min(3u, std::max(1u, rt::usable_cores()) - 1) : 1);
  bool ended = false;
  if (parsers >= 2 && in_pieces) {
    // The analysis follows the lines one by one; another thread follows them
    // for the places and line counts where pieces start, so that the pieces
    // never wait for the analysis. Parsing the lines, the larger part of the
    // work, is done ahead on others. The pieces may read past a refused
    // line: a refused program is estimated again in one pass below.
    ParsedLines lines(bytes, stretch_bytes, parsers, parsers + 3, 2);
    lines.start();
    std::mutex mutex;
    std::condition_variable done;
    bool modelled = false;
    std::optional<support::Error> model_failure;
    std::move_only_function<void()> follow = [&] {
      std::optional<support::Error> failure;
      for (bool end = false; !end;) {
        auto stretch = lines.next(1);
        if (!stretch) {
          failure = std::move(stretch.error());
          break;
        }
        for (std::size_t i = 0; i < stretch->lines.size(); ++i) {
          seed_pieces();
          offset += stretch->lines[i].size;
          if (!stretch->parsed[i].code.empty()) ++given;
        }
        end = stretch->end;
      }
      if (!failure) seed_pieces();
      std::lock_guard lock(mutex);
      model_failure = std::move(failure);
      modelled = true;
      done.notify_all();
    };
    std::optional<std::thread> own;
    if (!rt::submit_to_current_pool(follow)) own.emplace(std::move(follow));
    std::optional<support::Error> failure;
    for (bool refused = false; !refused && !ended;) {
      auto stretch = lines.next(0);
      if (!stretch) {
        failure = std::move(stretch.error());
        break;
      }
      for (std::size_t i = 0; i < stretch->lines.size() && !refused; ++i) {
        ++number;
        if (!stretch->lines[i].blank) ++non_blank;
        pass.line(number, stretch->parsed[i]);
        refused = pass.refusal().has_value();
      }
      ended = stretch->end && !refused;
    }
    // The pieces are seeded to the end unless the lines stop first.
    if (!ended) lines.stop();
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return modelled; });
    }
    if (own) own->join();
    if (failure) return support::fail(std::move(*failure));
    if (ended && model_failure) return support::fail(std::move(*model_failure));
    // Both have had every line: the pieces have been seeded to the end.
    ended = false;
  } else if (parsers >= 2) {
    // The analysis and the estimate follow the lines one by one; parsing
    // them, the larger part of the work, is done ahead on other threads.
    ParsedLines lines(bytes, stretch_bytes, parsers, parsers + 3);
    lines.start();
    for (bool refused = false; !refused && !ended;) {
      auto stretch = lines.next();
      if (!stretch) return support::fail(std::move(stretch.error()));
      for (std::size_t i = 0; i < stretch->lines.size() && !refused; ++i)
        refused = !take(stretch->lines[i].size, stretch->lines[i].blank, stretch->parsed[i]);
      ended = stretch->end && !refused;
    }
  } else {
    job_library::text::Parsed parsed;
    std::string_view line;
    for (;;) {
      auto more = reader.next(line);
      if (!more) return support::fail(std::move(more.error()));
      if (!*more) {
        ended = true;
        break;
      }
      // Neither the analysis nor the estimate reads tokens.
      parsed.assign_words(job_library::produce::without_ending(line));
      if (!take(line.size(), cnc_gcode::text::trim(parsed.text).empty(), parsed)) break;
    }
  }
  if (ended) seed_pieces();
  auto refusal = pass.refusal();
  std::optional<job_library::estimate::Estimate> estimate;
  if (!in_pieces) {
    estimate = std::move(*whole).finish();
  } else {
    if (!refusal) {
      pieces->seeded();
      estimate = pieces->result();
      if (options.pieces_run_again) *options.pieces_run_again = pieces->reruns();
    }
    pieces.reset();
    // A refused program is estimated up to the refused line; a piece that
    // could not be read leaves the estimate to one pass, which says why.
    if (!estimate) {
      auto single = detail::single_pass(bytes, limits, refusal ? std::optional(number - 1) : std::nullopt);
      if (!single) return support::fail(std::move(single.error()));
      estimate = std::move(*single);
    }
  }
  return Analysed{std::move(pass).finish(), std::move(*estimate), number, non_blank + 1, std::move(refusal)};
}

}  // namespace job::work
