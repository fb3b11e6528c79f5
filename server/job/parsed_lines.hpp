#pragma once
// A program's lines parsed on several threads and given back in order. The
// program is cut into stretches of bytes; a stretch owns the lines that start
// in it. Its parser reads from the byte before the stretch and drops the line
// that ends there (the end of the stretch before), so that it starts where
// the line reader of the whole program would: line endings are found from
// their own bytes alone. Each line is parsed as the one-pass analysis parses
// it, so a pass that takes the lines from here sees the same lines.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "job-library/text.hpp"
#include "server/job/analyse.hpp"
#include "server/runtime/pool.hpp"

namespace job::work {

class ParsedLines {
 public:
  struct Line {
    std::uint64_t size = 0;  // bytes with the ending
    bool blank = false;      // nothing but white space once decoded
  };
  // A stretch's lines; `parsed[i]` belongs to `lines[i]`.
  struct Stretch {
    std::span<const Line> lines;
    std::span<const job_library::text::Parsed> parsed;
    bool end = false;  // the program ended within or before this stretch
  };

  // `stretch_bytes` of the program per stretch, `parsers` threads (the
  // blocking pool's when there is one), at most `window` stretches held.
  ParsedLines(const ProgramBytes& bytes, std::uint64_t stretch_bytes, unsigned parsers, std::size_t window);
  ~ParsedLines();
  ParsedLines(const ParsedLines&) = delete;
  ParsedLines& operator=(const ParsedLines&) = delete;

  void start();
  // The next stretch in order, valid until the next call; a stretch marked
  // `end` is the last. Fails when a parser could not read the program, or
  // once stopped.
  support::Result<Stretch> next();
  // Stops the parsers and waits for them.
  void stop();

 private:
  struct Slot {
    std::uint64_t number = 0;
    bool ready = false;
    bool end = false;
    std::optional<support::Error> failure;
    std::vector<Line> lines;
    std::vector<job_library::text::Parsed> parsed;
    std::size_t count = 0;
  };
  void parse_stretches();
  // Fills `slot` with the lines of stretch `number`; `known_start`: where
  // its first line starts, when known.
  void fill(Slot& slot, std::uint64_t number, std::optional<std::uint64_t> known_start);

  const ProgramBytes& bytes_;
  std::uint64_t stretch_bytes_;
  unsigned parsers_;
  std::vector<Slot> slots_;

  std::mutex mutex_;
  // Parsers wait for room in the window; readers for their next stretch.
  std::condition_variable room_;
  std::condition_variable filled_;
  std::uint64_t claimed_ = 0;  // the next stretch a parser takes
  // The next stretch `next` gives, and whether the reader still uses the
  // stretch before.
  std::uint64_t taken_ = 0;
  bool given_ = false;
  // The stretches the reader is done with.
  std::uint64_t released() const { return taken_ - (given_ ? 1 : 0); }
  // The first stretch at the program's end or whose read failed: none after it is parsed.
  std::uint64_t end_at_ = std::numeric_limits<std::uint64_t>::max();
  // The longest line found so far that spans stretches: no line starts after
  // `long_line_from_` and before `long_line_end_`, where one starts.
  std::uint64_t long_line_from_ = 0;
  std::uint64_t long_line_end_ = 0;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  rt::Helpers helpers_;
};

}  // namespace job::work
