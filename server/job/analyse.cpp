#include "server/job/analyse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
namespace analysis = job_library::analysis;
namespace text = job_library::text;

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

// The lines of a program as their bytes tell them, for counting them and
// finding where pieces start without parsing every line: a line of plain
// bytes (letters, digits, ".", "+", "-", spaces and tabs) is its own code,
// with neither comment nor expression, so it is blank exactly when it holds
// nothing but spaces and tabs. Any other line is parsed to be told.
class LineWalk {
 public:
  struct Line {
    std::uint64_t size = 0;  // with the ending
    bool blank = false;      // nothing but white space once decoded
    bool no_code = false;    // nothing left once comments are taken out
  };
  explicit LineWalk(produce::ByteReader& in) : reader_(in) {}

  support::Result<bool> next(Line& out) {
    std::string_view bytes;
    auto more = reader_.next(bytes);
    if (!more || !*more) return more;
    out.size = bytes.size();
    const std::string_view line = produce::without_ending(bytes);
    const auto* b = reinterpret_cast<const unsigned char*>(line.data());
    unsigned plain = 1;  // cleared by a byte that is not plain
    unsigned any = 0;    // set by a plain byte that is not white space
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned k = kinds[b[i]];
      plain &= k >> 1;
      any |= k & 1u;
    }
    if (plain) {
      out.blank = out.no_code = any == 0;
    } else {
      parsed_.assign_words(line);
      out.blank = cnc_gcode::text::trim(parsed_.text).empty();
      out.no_code = parsed_.code.empty();
    }
    return true;
  }

 private:
  // 3: a plain byte that is not white space; 2: a space or tab; 0: a byte
  // that is not plain.
  static constexpr std::array<std::uint8_t, 256> kinds = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '+' || c == '-';
      if (plain) t[static_cast<std::size_t>(c)] = 3;
    }
    t[' '] = t['\t'] = 2;
    return t;
  }();
  produce::LineReader reader_;
  text::Parsed parsed_;
};

// Gives a pass the lines a piece reads as its own, numbered on from `number`,
// counting them and their lines that are not blank, until the pass refuses one.
struct PassFeed final : est::pieces::LineObserver {
  analysis::Pass* pass = nullptr;
  std::uint64_t number = 0;  // the last line given
  std::uint64_t lines = 0;
  std::uint64_t non_blank = 0;
  bool line(std::uint64_t, const text::Parsed& parsed) override {
    ++number;
    ++lines;
    if (!cnc_gcode::text::trim(parsed.text).empty()) ++non_blank;
    pass->line(number, parsed);
    return !pass->refusal();
  }
};

// The analysis of a piece's own lines.
struct PassPiece {
  analysis::Pass pass;
  std::uint64_t lines = 0;      // lines given, up to the refused one
  std::uint64_t non_blank = 0;  // of them, those not blank
};

// The pieces of one analysis and the threads working on them. The lines'
// reader publishes where each piece starts and how many lines come before
// it, at the pace it reads. A piece cannot wait for the state at its start,
// which only a pass through every line before it gives: its helper guesses
// it, following the machine model and the static analysis from the latest
// states known over a lead-in of lines just before the piece (a program's
// moves set most of the state again soon), and runs the piece from the
// guess: the estimate's model, keeping its state now and then, and the
// analysis, both from the one parse of each line. The chain then goes
// through the pieces in order with the true states at each start, those at
// the end of the piece before.
// - The estimate: a piece whose guess was the true state to the bit is the
//   whole program's as it is, and its state at its end is the next piece's
//   true start. When the guess was wrong, the model alone follows the piece
//   from its true start until it is in a state the piece kept (the piece's
//   state at its end is then the true one too), or through the whole piece,
//   and the piece runs again from its true start.
// - The analysis: a piece whose guess was right is put after the pieces
//   before it as it is; otherwise the chain reads the piece again from its
//   true start (with the model, when both were wrong). The first refused line
//   ends the chain.
// Helpers run pieces in order, no more held at once than `window`; one of
// them puts the estimate's records together as they are made from their
// true starts.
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
    publish(0, 0, 0, 0);
    for (unsigned i = 0; i < helpers_; ++i) workers_.spawn([this] { replay(); });
    workers_.spawn([this] { chain(); });
    workers_.spawn([this] { assemble(); });
  }

  // A piece starting at `offset` after `lines` lines given to the estimate
  // and `number` lines in all, its lead-in starting at `lead`; false once no
  // more fit.
  bool publish(std::uint64_t offset, std::uint64_t lines, std::uint64_t lead, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    if (slots_.size() == slots_.capacity()) return false;
    auto slot = std::make_unique<Slot>();
    slot->offset = offset;
    slot->lines = lines;
    slot->lead = lead;
    slot->number = number;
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

  // Set once the analysis refused a line: no line after it matters.
  bool refused() const { return refused_.load(std::memory_order_relaxed); }

  struct Outcome {
    // None when a piece failed or the work was stopped: the caller makes it in one pass.
    std::optional<est::Estimate> estimate;
    // The analysis of the lines up to the end or the refused line; none when
    // a piece could not be read.
    std::optional<analysis::Pass> pass;
    std::uint64_t lines = 0;      // up to the refused line, when one was
    std::uint64_t non_blank = 0;  // of them, those not blank
  };

  Outcome result() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (assembled_ && chained_) || stop_.load() || refused_.load(); });
    // A refusal stops the estimate, which the caller makes again up to the refused line.
    changed_.wait(lock, [&] { return chained_ || chain_ended_; });
    Outcome out;
    if (chained_) {
      out.pass = std::move(whole_);
      out.lines = whole_lines_;
      out.non_blank = whole_non_blank_;
      if (assembled_ && !refused_.load()) out.estimate = std::move(estimate_);
    }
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

  // How many pieces ran again from their true start, and how many pieces'
  // analyses were read again.
  std::size_t reruns() const { return reruns_made_; }
  std::size_t rereads() const { return rereads_made_; }

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::uint64_t lines = 0;
    std::uint64_t lead = 0;
    std::uint64_t number = 0;
    // The start the piece runs from: its guess, then its true start. None
    // for the first piece, which starts at the top.
    std::optional<est::machine::Seed> seed;
    std::unique_ptr<est::pieces::Piece> piece;
    // The analysis of its own lines from its guessed start (from the top for
    // the first), and that start.
    std::optional<analysis::Seed> pass_seed;
    std::optional<PassPiece> pass;
    bool ran = false;
    bool failed = false;
    bool made = false;  // ran from its true start
  };

  // The states of the model and the analysis guessed at a piece's start.
  struct Guess {
    est::machine::Seed model;
    analysis::Seed pass;
  };
  struct Base {
    std::optional<est::machine::Seed> model;
    std::optional<analysis::Seed> pass;
  };

  // The guessed start of `slot`: the model and the analysis followed from
  // `base` over the lead-in. A lead-in from the top is followed from the
  // top's state, and the guess is then the true start. Without a base, the
  // state after the program's first lines is one: the modes a program sets
  // at its top mostly stay.
  std::optional<Guess> guess(const Slot& slot, Base base) {
    analysis::Pass pass;
    if (slot.lead == 0) {
      base.model = est::machine::Seed{};
      base.pass = pass.seed();
    } else if (!base.model || !base.pass) {
      auto top = bytes_.open(0);
      if (!top) return std::nullopt;
      PassFeed feed;
      feed.pass = &pass;
      auto followed = est::pieces::follow(limits_, {}, **top, std::min(slot.lead, lead_bytes(piece_bytes_)), {},
                                          std::nullopt, stop_, &feed);
      if (!followed) return std::nullopt;
      base.model = std::move(*followed);
      base.pass = pass.seed();
    }
    pass = analysis::Pass::from(*base.pass);
    PassFeed feed;
    feed.pass = &pass;
    auto in = bytes_.open(slot.lead);
    if (!in) return std::nullopt;
    auto followed =
        est::pieces::follow(limits_, *base.model, **in, slot.offset - slot.lead, {}, std::nullopt, stop_, &feed);
    if (!followed) return std::nullopt;
    followed->lines = slot.lines;
    return Guess{std::move(*followed), pass.seed()};
  }

  // Runs `slot` from `seed` (none: the top), its analysis from `pass_seed`
  // when given.
  std::unique_ptr<est::pieces::Piece> run(const Slot& slot, const std::optional<est::machine::Seed>& seed,
                                          bool keep_states, PassFeed* feed) {
    auto in = bytes_.open(slot.offset);
    if (!in) return nullptr;
    auto piece = std::make_unique<est::pieces::Piece>(limits_, seed, std::move(*in));
    if (keep_states) piece->keep_states();
    if (feed) piece->observe(feed);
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
    piece->observe(nullptr);
    return piece;
  }

  // Whether the next piece may be taken: once the next one after it has
  // been found, or no more will be. A piece's own lines have then all been
  // read by the lines' reader, so that while a program still arrives, the
  // helpers do not wait at its front, woken by every write.
  bool claimable() const { return claimed_ + (seeded_ ? 0 : 1) < slots_.size(); }

  void replay() {
    for (;;) {
      Slot* slot = nullptr;
      bool again = false;
      Base base;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_.load() || !again_.empty() || (claimable() && held_ < window_) ||
                 (seeded_ && claimed_ == slots_.size() && chained_);
        });
        if (stop_.load()) return;
        if (!again_.empty()) {
          slot = slots_[again_.front()].get();
          again_.pop_front();
          again = true;
        } else if (claimable() && held_ < window_) {
          slot = slots_[claimed_++].get();
          ++held_;
          base = Base{latest_, latest_pass_};
        } else {
          return;
        }
      }
      std::unique_ptr<est::pieces::Piece> piece;
      std::optional<est::machine::Seed> seed;
      std::optional<analysis::Seed> pass_seed;
      std::optional<PassPiece> pass;
      bool ok = true;
      if (again) {
        seed = slot->seed;
      } else if (slot->offset > 0) {
        auto guessed = guess(*slot, std::move(base));
        ok = guessed.has_value();
        if (guessed) {
          seed = std::move(guessed->model);
          pass_seed = std::move(guessed->pass);
        }
      } else {
        pass_seed = analysis::Pass().seed();
      }
      PassFeed feed;
      if (ok && !again) {
        pass.emplace(PassPiece{analysis::Pass::from(*pass_seed)});
        feed.pass = &pass->pass;
        feed.number = slot->number;
      }
      if (ok) piece = run(*slot, seed, !again && slot->offset > 0, again ? nullptr : &feed);
      if (pass) {
        pass->lines = feed.lines;
        pass->non_blank = feed.non_blank;
      }
      std::lock_guard lock(mutex_);
      if (!again) {
        slot->seed = std::move(seed);
        slot->pass_seed = std::move(pass_seed);
        slot->pass = std::move(pass);
      }
      slot->piece = std::move(piece);
      slot->failed = !slot->piece;
      slot->ran = true;
      // A piece run again runs from its true start; the chain tells of the
      // others, the first among them.
      slot->made = again;
      changed_.notify_all();
    }
  }

  // The analysis of the own lines of `slot` from `start`, and, when
  // `model_start` is given, the model followed from there as `follow` does;
  // none when the piece could not be read again.
  struct Reread {
    PassPiece pass;
    std::optional<est::machine::Seed> model;
  };
  std::optional<Reread> reread(const Slot& slot, const analysis::Seed& start,
                               const std::optional<est::machine::Seed>& model_start,
                               const est::pieces::Piece* wrong) {
    Reread out{PassPiece{analysis::Pass::from(start)}, std::nullopt};
    PassFeed feed;
    feed.pass = &out.pass.pass;
    feed.number = slot.number;
    auto in = bytes_.open(slot.offset);
    if (!in) return std::nullopt;
    if (model_start && wrong) {
      auto followed = est::pieces::follow(limits_, *model_start, **in, piece_bytes_, wrong->states(),
                                          wrong->boundary(), stop_, &feed);
      if (!followed) return std::nullopt;
      out.model = std::move(*followed);
    } else {
      produce::LineReader reader(**in);
      text::Parsed parsed;
      std::string_view line;
      for (std::uint64_t read = 0; read < piece_bytes_;) {
        if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
        auto more = reader.next(line);
        if (!more) return std::nullopt;
        if (!*more) break;
        read += line.size();
        parsed.assign_words(produce::without_ending(line));
        if (!feed.line(line.size(), parsed)) break;
      }
    }
    out.pass.lines = feed.lines;
    out.pass.non_blank = feed.non_blank;
    return out;
  }

  // Goes through the pieces in order, each once it has run from its guess,
  // with the true states at its start.
  void chain() {
    std::optional<est::machine::Seed> start;  // none: the top
    auto end_chain = [&] {
      std::lock_guard lock(mutex_);
      chain_ended_ = true;
      stop_.store(true);
      changed_.notify_all();
    };
    for (std::size_t c = 0;; ++c) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_.load() || (c < slots_.size() && slots_[c]->ran) || (seeded_ && c >= slots_.size());
        });
        if (c < slots_.size() && slots_[c]->failed) stop_.store(true);
        if (stop_.load()) {
          chain_ended_ = true;
          changed_.notify_all();
          return;
        }
        if (c >= slots_.size()) {
          chained_ = true;
          changed_.notify_all();
          return;
        }
        slot = slots_[c].get();
      }
      const bool model_right = c == 0 || (start && slot->seed && est::machine::same_state(*slot->seed, *start));
      const analysis::Seed pass_start = whole_ ? whole_->seed() : analysis::Pass().seed();
      const bool pass_right = slot->pass_seed && analysis::same_seed(*slot->pass_seed, pass_start);
      std::optional<est::machine::Seed> next;
      PassPiece pass;
      if (!pass_right) ++rereads_made_;
      if (model_right) {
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
        if (!start) return end_chain();
        std::optional<Reread> again;
        if (pass_right) {
          auto in = bytes_.open(slot->offset);
          if (in) {
            auto followed = est::pieces::follow(limits_, *start, **in, piece_bytes_, wrong->states(),
                                                wrong->boundary(), stop_);
            if (followed) again.emplace(Reread{PassPiece{}, std::move(*followed)});
          }
        } else {
          again = reread(*slot, pass_start, start, wrong.get());
        }
        if (!again || !again->model) return end_chain();
        next = std::move(*again->model);
        if (!pass_right) pass = std::move(again->pass);
        // An own end the piece never reached: the program ended in it.
        if (!wrong->boundary()) next.reset();
      }
      if (pass_right) {
        std::lock_guard lock(mutex_);
        pass = std::move(*slot->pass);
        slot->pass.reset();
      } else if (model_right) {
        auto again = reread(*slot, pass_start, std::nullopt, nullptr);
        if (!again) return end_chain();
        pass = std::move(again->pass);
      }
      std::lock_guard lock(mutex_);
      if (whole_)
        whole_->append(std::move(pass.pass));
      else
        whole_ = std::move(pass.pass);
      whole_lines_ = slot->number + pass.lines;
      whole_non_blank_ += pass.non_blank;
      latest_pass_ = whole_->seed();
      if (whole_->refusal()) {
        // The analysis ends at the refused line; the estimate is made again up to it.
        refused_.store(true);
        chained_ = true;
        stop_.store(true);
        changed_.notify_all();
        return;
      }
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
  bool chained_ = false;           // the chain has been through every piece, or to the refused line
  bool chain_ended_ = false;       // the chain stopped short: a piece could not be read
  std::size_t reruns_made_ = 0;
  std::size_t rereads_made_ = 0;
  // The latest true starts the chain knows, from which guesses start.
  std::optional<est::machine::Seed> latest_;
  std::optional<analysis::Seed> latest_pass_;
  // The analysis of the pieces chained so far, and their lines.
  std::optional<analysis::Pass> whole_;
  std::uint64_t whole_lines_ = 0;
  std::uint64_t whole_non_blank_ = 0;
  std::atomic<bool> refused_{false};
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

namespace {

// The analysis with the estimate in pieces (see `Pieces`): this thread
// goes through the lines by their bytes, publishing where each piece starts
// and counting the lines; the helpers parse each line once, for both the
// estimate and the analysis. None when the pieces could not give the
// analysis: the caller then makes everything in one pass.
std::optional<support::Result<Analysed>> in_pieces(const ProgramBytes& bytes, const job_library::estimate::Limits& limits,
                                                   std::uint64_t size, std::uint64_t piece_bytes, unsigned helpers,
                                                   const AnalyseOptions& options) {
  namespace detail = job_analyse_detail;
  auto opened = bytes.open(0);
  if (!opened) return support::Result<Analysed>(support::fail(std::move(opened.error())));
  detail::Pieces pieces(bytes, limits, piece_bytes, helpers, static_cast<std::size_t>(size / piece_bytes + 2));
  pieces.start();
  detail::LineWalk walk(**opened);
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
    if (!lead && offset >= next_lead) lead = offset;
    if (offset >= next_piece) {
      if (pieces.publish(offset, given, *lead, number)) {
        next_piece = offset + piece_bytes;
        next_lead = next_piece - lead_bytes;
        lead.reset();
      } else {
        next_piece = next_lead = std::numeric_limits<std::uint64_t>::max();
      }
    }
  };
  detail::LineWalk::Line line;
  for (;;) {
    // Past a refused line nothing counts.
    if ((number & 1023) == 0 && pieces.refused()) break;
    auto more = walk.next(line);
    if (!more) return support::Result<Analysed>(support::fail(std::move(more.error())));
    if (!*more) {
      seed_pieces();
      break;
    }
    seed_pieces();
    offset += line.size;
    ++number;
    if (!line.blank) ++non_blank;
    if (!line.no_code) ++given;
  }
  pieces.seeded();
  auto outcome = pieces.result();
  if (options.pieces_run_again) *options.pieces_run_again = pieces.reruns();
  if (options.analyses_read_again) *options.analyses_read_again = pieces.rereads();
  if (!outcome.pass) return std::nullopt;
  auto refusal = outcome.pass->refusal();
  // The pieces' analysis covers every line the count found, or up to the refused line.
  if (!refusal && (outcome.lines != number || outcome.non_blank != non_blank)) return std::nullopt;
  if (refusal || !outcome.estimate) {
    // A refused program is estimated up to the refused line; a piece that
    // could not be read leaves the estimate to one pass, which says why.
    auto single = job_analyse_detail::single_pass(bytes, limits,
                                                  refusal ? std::optional(outcome.lines - 1) : std::nullopt);
    if (!single) return support::Result<Analysed>(support::fail(std::move(single.error())));
    outcome.estimate = std::move(*single);
  }
  return support::Result<Analysed>(Analysed{std::move(*outcome.pass).finish(), std::move(*outcome.estimate),
                                            outcome.lines, outcome.non_blank + 1, std::move(refusal)});
}

}  // namespace

support::Result<Analysed> analyse(const ProgramBytes& bytes, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options) {
  const std::optional<std::uint64_t> bound = bytes.size_bound();
  const std::uint64_t size = bound.value_or(0);
  const std::uint64_t piece_bytes = std::max<std::uint64_t>(options.piece_bytes, 1);
  const unsigned helpers = options.helpers ? options.helpers : std::max(1u, rt::usable_cores()) - 1;
  if (options.made_in_pieces) *options.made_in_pieces = false;
  if (bound && helpers >= 1 && size / 2 >= piece_bytes && job_library::estimate::piecewise(limits)) {
    if (auto made = in_pieces(bytes, limits, size, piece_bytes, helpers, options)) {
      if (options.made_in_pieces && *made) *options.made_in_pieces = true;
      return std::move(*made);
    }
    // The pieces could not give it (a piece could not be read, or the
    // program outgrew its size): one pass does, or tells why not.
  }

  auto opened = bytes.open(0);
  if (!opened) return support::fail(std::move(opened.error()));
  // The line reader ends lines at LF, CR or CR LF across reads, as the store counts them.
  job_library::produce::LineReader reader(**opened);
  job_library::analysis::Pass pass;
  job_library::estimate::Estimator whole(limits);
  std::uint64_t number = 0;
  std::uint64_t non_blank = 0;
  // One line; false once the program is refused.
  auto take = [&](bool blank, const job_library::text::Parsed& parsed) {
    ++number;
    if (!blank) ++non_blank;
    pass.line(number, parsed);
    if (pass.refusal()) return false;
    if (!parsed.code.empty()) whole.parsed_line(parsed);
    return true;
  };
  const std::uint64_t stretch_bytes = std::max<std::uint64_t>(options.stretch_bytes, 1);
  const unsigned parsers =
      options.parsers ? options.parsers
                      : (bound && size / 2 > stretch_bytes ? std::min(3u, std::max(1u, rt::usable_cores()) - 1) : 1);
  if (parsers >= 2) {
    // The analysis and the estimate follow the lines one by one; parsing
    // them, the larger part of the work, is done ahead on other threads.
    ParsedLines lines(bytes, stretch_bytes, parsers, parsers + 3);
    lines.start();
    for (bool refused = false, ended = false; !refused && !ended;) {
      auto stretch = lines.next();
      if (!stretch) return support::fail(std::move(stretch.error()));
      for (std::size_t i = 0; i < stretch->lines.size() && !refused; ++i)
        refused = !take(stretch->lines[i].blank, stretch->parsed[i]);
      ended = stretch->end && !refused;
    }
  } else {
    job_library::text::Parsed parsed;
    std::string_view line;
    for (;;) {
      auto more = reader.next(line);
      if (!more) return support::fail(std::move(more.error()));
      if (!*more) break;
      // Neither the analysis nor the estimate reads tokens.
      parsed.assign_words(job_library::produce::without_ending(line));
      if (!take(cnc_gcode::text::trim(parsed.text).empty(), parsed)) break;
    }
  }
  auto refusal = pass.refusal();
  return Analysed{std::move(pass).finish(), std::move(whole).finish(), number, non_blank + 1, std::move(refusal)};
}

}  // namespace job::work
