#include "server/job/parsed_lines.hpp"

#include <algorithm>


#include "cnc-gcode/white_space.hpp"
#include "job-library/produce.hpp"
#include "server/runtime/pool.hpp"

namespace job::work {

ParsedLines::ParsedLines(const ProgramBytes& bytes, std::uint64_t stretch_bytes, unsigned parsers,
                         std::size_t window)
    : bytes_(bytes),
      stretch_bytes_(std::max<std::uint64_t>(stretch_bytes, 1)),
      parsers_(std::max(parsers, 1u)),
      slots_(std::max<std::size_t>(window, 2)) {}

ParsedLines::~ParsedLines() { stop(); }

void ParsedLines::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  for (unsigned i = 0; i < parsers_; ++i) helpers_.spawn([this] { parse_stretches(); });
}

void ParsedLines::stop() {
  stop_.store(true);
  {
    std::lock_guard lock(mutex_);
    room_.notify_all();
    filled_.notify_all();
  }
  helpers_.join();
}

void ParsedLines::parse_stretches() {
  const std::uint64_t window = slots_.size();
  for (;;) {
    std::uint64_t number = 0;
    Slot* slot = nullptr;
    std::optional<std::uint64_t> known;
    {
      std::unique_lock lock(mutex_);
      number = claimed_++;
      // The slot is free once the stretch a window before has been given
      // and let go.
      room_.wait(lock, [&] { return stop_.load() || number > end_at_ || number < released() + window; });
      if (stop_.load() || number > end_at_) return;
      slot = &slots_[number % window];
      slot->ready = false;
      // Within a long line found by another stretch, the first line here
      // is known to start where that line ends.
      const std::uint64_t first = number * stretch_bytes_;
      if (first > long_line_from_ && first < long_line_end_) known = long_line_end_;
    }
    fill(*slot, number, known);
    std::lock_guard lock(mutex_);
    slot->number = number;
    slot->ready = true;
    if ((slot->end || slot->failure) && number < end_at_) {
      end_at_ = number;
      room_.notify_all();
    }
    filled_.notify_all();
  }
}

namespace {

// Where the first line that starts after `from` starts: past the first line
// ending at or after `from`; none when the program ends first. Reads without
// keeping the line, however long it is.
support::Result<std::optional<std::uint64_t>> after_line_end(job_library::produce::ByteReader& in, std::uint64_t from) {
  char buffer[8192];
  std::uint64_t at = from;
  bool after_cr = false;
  for (;;) {
    auto n = in.read(std::span<char>(buffer, sizeof buffer));
    if (!n) return support::fail(std::move(n.error()));
    if (*n == 0) return after_cr ? std::optional<std::uint64_t>(at) : std::nullopt;
    std::size_t i = 0;
    if (after_cr) return std::optional<std::uint64_t>(at + (buffer[0] == '\n' ? 1 : 0));
    for (; i < *n; ++i) {
      if (buffer[i] == '\n') return std::optional<std::uint64_t>(at + i + 1);
      if (buffer[i] == '\r') {
        if (i + 1 < *n) return std::optional<std::uint64_t>(at + i + 1 + (buffer[i + 1] == '\n' ? 1 : 0));
        after_cr = true;
      }
    }
    at += *n;
  }
}

// Reads of a few KiB: a stretch ends soon after its last line starts, and
// the line reader would otherwise fill its whole buffer past it.
class Short final : public job_library::produce::ByteReader {
 public:
  explicit Short(std::unique_ptr<job_library::produce::ByteReader> in) : in_(std::move(in)) {}
  support::Result<std::size_t> read(std::span<char> into) override {
    return in_->read(into.first(std::min<std::size_t>(into.size(), 8192)));
  }

 private:
  std::unique_ptr<job_library::produce::ByteReader> in_;
};

}  // namespace

void ParsedLines::fill(Slot& slot, std::uint64_t number, std::optional<std::uint64_t> known_start) {
  slot.count = 0;
  slot.end = false;
  slot.failure.reset();
  const std::uint64_t first = number * stretch_bytes_;
  const std::uint64_t last = first + stretch_bytes_;
  // The stretch's first line: at its start for the first, else past the
  // end of the line that holds the byte before it (the stretch before's).
  std::uint64_t at = 0;
  if (known_start) {
    at = *known_start;
  } else if (number > 0) {
    auto in = bytes_.open(first - 1);
    if (!in) {
      slot.failure = std::move(in.error());
      return;
    }
    auto start = after_line_end(**in, first - 1);
    if (!start) {
      slot.failure = std::move(start.error());
      return;
    }
    if (!*start) {
      slot.end = true;
      return;
    }
    at = **start;
    if (at > last) {
      // A long line: the stretches it spans hold no line of their own.
      std::lock_guard lock(mutex_);
      if (at > long_line_end_) {
        long_line_from_ = first;
        long_line_end_ = at;
      }
    }
  }
  if (at >= last) return;
  auto in = bytes_.open(at);
  if (!in) {
    slot.failure = std::move(in.error());
    return;
  }
  Short bounded(std::move(*in));
  job_library::produce::LineReader reader(bounded);
  std::string_view line;
  while (at < last && !stop_.load(std::memory_order_relaxed)) {
    auto more = reader.next(line);
    if (!more) {
      slot.failure = std::move(more.error());
      return;
    }
    if (!*more) {
      slot.end = true;
      return;
    }
    at += line.size();
    if (slot.count == slot.parsed.size()) {
      slot.parsed.emplace_back();
      slot.lines.emplace_back();
    }
    auto& parsed = slot.parsed[slot.count];
    parsed.assign_words(job_library::produce::without_ending(line));
    slot.lines[slot.count] = Line{line.size(), cnc_gcode::text::trim(parsed.text).empty()};
    ++slot.count;
  }
  if (stop_.load()) slot.failure = support::Error("stopped");
}

support::Result<ParsedLines::Stretch> ParsedLines::next() {
  std::unique_lock lock(mutex_);
  if (given_) {
    given_ = false;
    room_.notify_all();
  }
  const std::uint64_t number = taken_;
  Slot& slot = slots_[number % slots_.size()];
  filled_.wait(lock, [&] { return stop_.load() || (slot.ready && slot.number == number); });
  if (stop_.load()) return support::fail("the parsing was stopped");
  ++taken_;
  given_ = true;
  lock.unlock();
  if (slot.failure) return support::fail(*slot.failure);
  return Stretch{std::span<const Line>(slot.lines.data(), slot.count),
                 std::span<const job_library::text::Parsed>(slot.parsed.data(), slot.count), slot.end};
}

}  // namespace job::work
