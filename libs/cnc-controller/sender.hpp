#pragma once
// The two sources of lines: the program sender, which streams a loaded
// program under flow control, and the feeder, which sends every other line
// one at a time, each after the answer to the one before.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cnc-controller/hold.hpp"
#include "cnc-controller/program.hpp"
#include "cnc-gcode/expression/value.hpp"
#include "support/error.hpp"

namespace cnc_controller::sender {

using controller::HoldReason;

struct StartFrom {
  std::vector<std::string> preamble;
  std::uint64_t line = 0;
  friend bool operator==(const StartFrom&, const StartFrom&) = default;
};

struct SenderReport {
  std::string name;
  std::optional<HoldReason> hold;
  std::uint64_t size = 0;
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t start_line = 1;
  std::uint64_t stopped_line = 0;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t remaining = 0;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

// True when the line moves an axis: an axis letter followed by a number,
// outside comments.
bool has_motion(std::string_view line);

struct Sender {
  static constexpr std::size_t kMotionLines = 1024;

  std::string name;
  std::deque<std::uint64_t> motion_lines;
  std::optional<HoldReason> hold;
  std::optional<std::string> requeued;
  // The requeued line is the one that made the sender hold: it still goes out.
  bool requeued_past_hold = false;
  // The line being sent asked for a manual tool change: its sequence is
  // queued once the line is written.
  bool tool_change_after_line = false;
  std::optional<StartFrom> pending_start;
  std::optional<StartFrom> start;
  std::shared_ptr<const program::ProgramSource> source;
  std::uint64_t total = 0;
  std::unique_ptr<program::LineIterator> reader;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t remaining = 0;
  std::uint64_t stopped_line = 0;
  bool last_had_motion = false;
  // The program's variables, carried from line to line.
  cnc_gcode::expression::Object variables;

  bool loaded() const { return source != nullptr; }
  // Preamble length of the start-from in force (0 without one).
  std::uint64_t preamble_length() const { return start ? start->preamble.size() : 0; }
  // The sent count at which this run starts.
  std::uint64_t first_count() const { return start && start->line > 0 ? start->line - 1 : 0; }
  // Lines of the run: the program's and the preamble's.
  std::uint64_t run_total() const { return total + preamble_length(); }

  // Reads the program once to count its lines; the sender is unchanged on failure.
  std::optional<support::Error> load(std::string name, std::shared_ptr<const program::ProgramSource> source);
  void unload();
  support::Result<std::string> take_line();
  SenderReport status() const;
  void rewind(std::uint64_t depth);
  void unhold() { hold.reset(); }
  bool prepare_start_from(std::uint64_t line, const std::vector<std::string>& preamble);
  void apply_start_from();
  std::uint64_t line_running(std::uint64_t depth) const;
};

struct FeederItem {
  controller::Requester requester;
  std::string text;
  std::uint64_t context = 0;
  // An error reply to this line stops the rest of its batch.
  bool stop_on_error = false;
};

struct FeederReport {
  bool hold = false;
  HoldReason hold_reason;
  std::uint64_t queue = 0;
  bool pending = false;
  friend bool operator==(const FeederReport&, const FeederReport&) = default;
};

struct Feeder {
  std::deque<FeederItem> queue;
  // An expanded line that waits for room in the controller's receive buffer;
  // it goes out before anything else, even past the hold it set.
  std::optional<FeederItem> waiting;
  std::optional<HoldReason> hold;
  bool pending = false;

  void reset() {
    hold.reset();
    queue.clear();
    waiting.reset();
    pending = false;
  }
  FeederReport status() const;
};

}  // namespace cnc_controller::sender
