/*
 * Keeps the counts of a program run and finds the line that belongs to each count. Loading fixes
 * the total, take_line maps the sent count to a preamble or program line, and status and
 * line_running map counts back to program lines. A start-from is prepared first and takes effect
 * only when applied; from then on its preamble is part of the counts. The caller advances sent and
 * received and records motion lines, since nothing here does so as lines go out.
 */
#include "cnc-controller/sender.hpp"

#include <algorithm>

#include "cnc-controller/text.hpp"
#include "cnc-gcode/white_space.hpp"

namespace cnc_controller::sender {

// After an axis letter, blanks are skipped and the next character decides: "G1 X 2" is motion,
// while in "XA" the A cancels the X and starts a wait of its own. A semicolon inside parentheses
// does not end the line.
bool has_motion(std::string_view line) {
  int depth = 0;
  bool want_number = false;
  for (char c : line) {
    if (c == ';' && depth == 0) break;
    if (c == '(') {
      ++depth;
      continue;
    }
    if (depth > 0) {
      if (c == ')') --depth;
      continue;
    }
    if (want_number) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') continue;
      if (text::is_digit(c) || c == '+' || c == '-' || c == '.') return true;
      want_number = false;
    }
    char u = text::to_upper(c);
    if (u == 'A' || u == 'B' || u == 'C' || u == 'X' || u == 'Y' || u == 'Z') want_number = true;
  }
  return false;
}

std::optional<support::Error> Sender::load(std::string new_name,
                                           std::shared_ptr<const program::ProgramSource> new_source) {
  if (!new_source) return support::Error("no program is given");
  auto lines = program::sender_lines(*new_source);
  if (!lines) return std::move(lines.error());
  // A source that knows its count was read through already: opening it is
  // enough to know it is still there.
  std::optional<std::uint64_t> known = new_source->counted_lines();
  if (!known) {
    while (auto line = (*lines)->next()) {
      if (!*line) return std::move(line->error());
    }
  }
  // Reading to the end makes delivered() the count of non-blank lines plus the wait line.
  // Everything that can fail is done by now, so a failed load leaves the earlier program in place.
  std::uint64_t count = known ? *known : (*lines)->delivered();
  unload();
  name = std::move(new_name);
  source = std::move(new_source);
  total = count;
  return std::nullopt;
}

// Replaces every field with its default, so holds, counts, a pending start, times and variables
// all go with the program.
void Sender::unload() { *this = Sender(); }

support::Result<std::string> Sender::take_line() {
  std::uint64_t index = sent;
  if (start) {
    std::uint64_t b1 = first_count();
    std::uint64_t p = start->preamble.size();
    if (sent >= b1 && sent < b1 + p) {
      const std::string& line = start->preamble[sent - b1];
      last_had_motion = has_motion(line);
      return line;
    }
    index = sent - p;
  }
  if (!source) return support::fail("no program is loaded");
  // The reader only goes forward, so an index it has already passed needs a fresh one; a later
  // index is reached by reading on and dropping the lines between.
  if (!reader || index < reader->delivered()) {
    reader.reset();
    auto opened = program::sender_lines(*source);
    if (!opened) return support::fail(std::move(opened.error()));
    reader = std::move(*opened);
  }
  for (;;) {
    auto line = reader->next();
    if (!line) {
      reader.reset();
      return support::fail("the program is shorter than loaded");
    }
    if (!*line) {
      reader.reset();
      return support::fail(std::move(line->error()));
    }
    if (reader->delivered() == index + 1) {
      last_had_motion = has_motion(**line);
      return std::move(**line);
    }
  }
}

SenderReport Sender::status() const {
  SenderReport r;
  r.name = name;
  r.hold = hold;
  r.size = source ? source->size() : 0;
  r.total = total;
  r.sent = sent;
  r.received = received;
  if (start) {
    std::uint64_t b1 = first_count();
    std::uint64_t p = start->preamble.size();
    auto shown = [&](std::uint64_t c) {
      if (c <= b1) return c;
      return c >= p ? std::max(b1, c - p) : b1;
    };
    r.sent = shown(sent);
    r.received = shown(received);
    r.start_line = start->line;
  } else if (pending_start) {
    r.start_line = pending_start->line;
  }
  r.stopped_line = stopped_line;
  r.started_at = started_at;
  r.finished_at = finished_at;
  r.elapsed = elapsed;
  r.remaining = remaining;
  return r;
}

void Sender::rewind(std::uint64_t depth) {
  if (!loaded()) return;
  // Must come before the resets below, because line_running uses the start, the received count and
  // the motion lines. A run with no answers, or with every line answered, leaves 0.
  stopped_line = (received > 0 && received < run_total()) ? line_running(depth) : 0;
  hold.reset();
  requeued.reset();
  requeued_past_hold = false;
  tool_change_after_line = false;
  start.reset();
  motion_lines.clear();
  sent = 0;
  received = 0;
}

bool Sender::prepare_start_from(std::uint64_t line, const std::vector<std::string>& preamble) {
  if (!loaded()) return false;
  if (line > total && line >= 2) return false;
  StartFrom s;
  s.line = std::max<std::uint64_t>(line, 1);
  for (const std::string& p : preamble) {
    if (!cnc_gcode::text::trim(p).empty()) s.preamble.push_back(p);
  }
  // From the top without a preamble is a plain start.
  if (s.line == 1 && s.preamble.empty()) {
    pending_start.reset();
    return true;
  }
  pending_start = std::move(s);
  return true;
}

void Sender::apply_start_from() {
  if (!pending_start) return;
  StartFrom s = std::move(*pending_start);
  pending_start.reset();
  if (!loaded()) return;
  start = std::move(s);
  requeued.reset();
  requeued_past_hold = false;
  tool_change_after_line = false;
  motion_lines.clear();
  sent = received = start->line - 1;
}

// Estimates the program line being executed when `depth` motions are still in the planner: the
// depth-th answered motion counted from the newest. Depth 0 gives the last answered line, and too
// few motions give the start of the run.
std::uint64_t Sender::line_running(std::uint64_t depth) const {
  std::uint64_t p = preamble_length();
  std::uint64_t b = start ? start->line : 0;
  // Turns a run count into a program line, never before the start line. With a start at 3 and 2
  // preamble lines, 6 becomes 4, and 4 is raised to 3.
  auto shifted = [&](std::uint64_t r) -> std::uint64_t {
    if (!start || r < b) return r;
    return std::max(b, r >= p ? r - p : 0);
  };
  if (depth == 0) return shifted(received);
  std::uint64_t lower = start ? b : 1;
  std::uint64_t found = 0;
  for (auto it = motion_lines.rbegin(); it != motion_lines.rend(); ++it) {
    if (*it > received || *it <= lower) continue;
    if (++found == depth) return shifted(*it);
  }
  return shifted(lower);
}

FeederReport Feeder::status() const {
  FeederReport r;
  r.hold = hold.has_value();
  if (hold) r.hold_reason = *hold;
  // The waiting item has left the deque but is still unsent, so it is added to the length.
  r.queue = queue.size() + (waiting ? 1 : 0);
  r.pending = pending;
  return r;
}

}  // namespace cnc_controller::sender
