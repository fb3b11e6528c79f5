#include "server/job/analyse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

// The pieces of one analysis and the threads working on them. The analysis
// thread publishes a seed where each piece starts; helpers replay pieces in
// order as seeds come, no more pieces held at once than `window`; one of
// them puts the pieces' records together as they are done.
class Pieces {
 public:
  Pieces(const ProgramBytes& bytes, const est::Limits& limits, std::uint64_t piece_bytes, unsigned helpers,
         std::size_t most_pieces)
      : bytes_(bytes), limits_(limits), piece_bytes_(piece_bytes), helpers_(helpers), window_(helpers + 2) {
    slots_.reserve(most_pieces);
  }
  ~Pieces() { stop_and_wait(); }

  // Starts the helpers; the first piece starts at the top.
  void start() {
    publish(0, std::nullopt);
    for (unsigned i = 0; i < helpers_; ++i) workers_.spawn([this] { replay(); });
    workers_.spawn([this] { assemble(); });
  }

  // A piece starting at `offset` with `seed`; false once no more fit.
  bool publish(std::uint64_t offset, std::optional<est::machine::Seed> seed) {
    std::lock_guard lock(mutex_);
    if (slots_.size() == slots_.capacity()) return false;
    auto slot = std::make_unique<Slot>();
    slot->offset = offset;
    slot->seed = std::move(seed);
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

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::optional<est::machine::Seed> seed;
    std::unique_ptr<est::pieces::Piece> piece;
    bool ran = false;
    bool failed = false;
  };


  void replay() {
    for (;;) {
      std::size_t c = 0;
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_.load() || (claimed_ < slots_.size() && held_ < window_) ||
                 (seeded_ && claimed_ == slots_.size());
        });
        if (stop_.load() || claimed_ == slots_.size()) return;
        c = claimed_++;
        ++held_;
        slot = slots_[c].get();
      }
      bool ok = false;
      std::unique_ptr<est::pieces::Piece> piece;
      if (auto in = bytes_.open(slot->offset)) {
        piece = std::make_unique<est::pieces::Piece>(limits_, slot->seed, std::move(*in));
        std::vector<est::Pending> storage;
        {
          std::lock_guard lock(mutex_);
          if (!spare_.empty()) {
            storage = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        piece->reuse_storage(std::move(storage));
        ok = piece->run_own(piece_bytes_, stop_).has_value();
      }
      std::lock_guard lock(mutex_);
      slot->piece = std::move(piece);
      slot->failed = !ok;
      slot->ran = true;
      changed_.notify_all();
    }
  }

  // Waits until piece `c` has run (and gives it) or there is no such piece.
  est::pieces::Gave wait_for(std::size_t c, est::pieces::Piece*& piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stop_.load() || (c < slots_.size() && slots_[c]->ran) || (seeded_ && c >= slots_.size());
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
  std::optional<job_library::estimate::Estimator> model;
  std::optional<detail::Pieces> pieces;
  if (in_pieces) {
    model.emplace(job_library::estimate::Estimator::model(limits));
    pieces.emplace(bytes, limits, piece_bytes, helpers, static_cast<std::size_t>(size / piece_bytes + 2));
    pieces->start();
  } else {
    whole.emplace(limits);
  }
  auto& estimator = in_pieces ? *model : *whole;
  std::uint64_t number = 0;
  std::uint64_t non_blank = 0;
  std::uint64_t offset = 0;
  std::uint64_t next_piece = piece_bytes;
  // A piece starts at the first line at or past its place, and one more may
  // start at the end.
  auto seed_pieces = [&] {
    if (in_pieces && offset >= next_piece) {
      if (pieces->publish(offset, estimator.seed())) next_piece = offset + piece_bytes;
      else next_piece = std::numeric_limits<std::uint64_t>::max();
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
    if (!parsed.code.empty()) estimator.parsed_line(parsed);
    return true;
  };
  const std::uint64_t stretch_bytes = std::max<std::uint64_t>(options.stretch_bytes, 1);
  const unsigned parsers =
      options.parsers ? options.parsers
                      : (bound && size / 2 > stretch_bytes ? std::min(3u, std::max(1u, rt::usable_cores()) - 1) : 1);
  bool ended = false;
  if (parsers >= 2 && in_pieces) {
    // The analysis and the estimate's model each follow the lines one by one,
    // on two threads; parsing the lines, the larger part of the work, is done
    // ahead on others. The model may read past a refused line: a refused
    // program is estimated again in one pass below.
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
          if (!stretch->parsed[i].code.empty()) estimator.parsed_line(stretch->parsed[i]);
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
    // The model reads on to the end unless the lines stop first.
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
