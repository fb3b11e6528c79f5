/*
 * Turns the events of one run into a trace and a final record. Status reports, pauses and alarms
 * update the trace while the run lasts, and finish() then moves everything out, so a recorder
 * serves one run. Times in the trace are milliseconds since the start. Machine holds and program
 * pauses share one timer, so time covered by both counts once. A separate function later rewrites
 * the trace from sent lines to product and source lines.
 */
#include "server/history/recorder.hpp"

#include <cmath>
#include <limits>

#include "job-library/provenance.hpp"

namespace history::recorder {

namespace {

// Milliseconds from `since` to `now`, never negative: a clock that went back from 50 to 40 gives
// 0. A difference that does not fit into 64 bits gives the largest signed value.
std::uint64_t later_by(std::int64_t now, std::int64_t since) {
  std::int64_t d;
  if (__builtin_sub_overflow(now, since, &d)) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Without a colon, find() gives npos and substr() returns the whole state; "Hold:0" gives "Hold".
std::string_view state_name(std::string_view state) { return state.substr(0, state.find(':')); }

bool holding(std::string_view name) { return name == "Hold" || name == "Door"; }

}  // namespace

JobRecorder::JobRecorder(RunStart start) : start_(std::move(start)) {
  trace_.settings = start_.settings;
  trace_.baud_rate = start_.baud_rate;
  trace_.preamble = start_.preamble;
}

std::uint64_t JobRecorder::offset(std::int64_t now) const { return later_by(now, start_.started_at); }

void JobRecorder::start_timer(std::int64_t now) {
  if (pause_running_) return;
  pause_running_ = true;
  pause_started_at_ = now;
}

void JobRecorder::stop_timer(std::int64_t now) {
  if (!pause_running_) return;
  paused_ms_ += later_by(now, pause_started_at_);
  pause_running_ = false;
}

void JobRecorder::observe(std::int64_t now, std::uint64_t line, std::string_view state,
                          const std::vector<double>& overrides) {
  const std::uint64_t at = offset(now);
  if (line != 0 && (trace_.lines.empty() || trace_.lines.back().line != line)) trace_.lines.push_back({at, line});
  if (!state.empty() && (trace_.states.empty() || trace_.states.back().state != state)) {
    trace_.states.push_back({at, std::string(state)});
    // The full state is compared above, but only its name decides here. Going from "Hold:0" to
    // "Hold:1" adds a state entry, while start_timer() returns early and keeps the first start.
    held_ = holding(state_name(state));
    if (held_ || program_paused_)
      start_timer(now);
    else
      stop_timer(now);
  }
  if (overrides.size() >= 3) {
    // A value that is not a number equals nothing, so it is always recorded.
    bool same = !trace_.overrides.empty() && trace_.overrides.back().feed == overrides[0] &&
                trace_.overrides.back().rapid == overrides[1] && trace_.overrides.back().spindle == overrides[2];
    if (!same) trace_.overrides.push_back({at, overrides[0], overrides[1], overrides[2]});
  }
}

void JobRecorder::paused(std::int64_t now, std::string reason) {
  if (program_paused_) return;
  program_paused_ = true;
  trace_.pauses.push_back({offset(now), std::nullopt, std::move(reason)});
  start_timer(now);
}

void JobRecorder::resumed(std::int64_t now) {
  if (!program_paused_) return;
  program_paused_ = false;
  if (!trace_.pauses.empty()) trace_.pauses.back().end = offset(now);
  // The machine may still hold when the program resumes; the timer then runs on until a state
  // without a hold arrives.
  if (held_)
    start_timer(now);
  else
    stop_timer(now);
}

// An alarm without text is stored as an empty string, since finish() tells an alarm by alarm_
// having a value.
void JobRecorder::alarm(std::optional<std::string> text) { alarm_ = text ? std::move(*text) : std::string(); }

FinishedJob JobRecorder::finish(std::int64_t now, std::optional<std::uint64_t> stopped_line, int end_code,
                                std::optional<std::uint64_t> estimate_ms) && {
  // Counts a pause that is still open up to the end; its entry in the trace keeps no end time.
  stop_timer(now);
  JobRecord r;
  if (completed_) {
    r.outcome = JobOutcome::completed;
  } else {
    r.outcome = alarm_ ? JobOutcome::alarm : end_code == 0 ? JobOutcome::stopped : JobOutcome::disconnected;
    // A stopped line of 0 counts as none, and the last line observed stands in for it.
    if (stopped_line && *stopped_line != 0)
      r.stopped_line = stopped_line;
    else if (!trace_.lines.empty())
      r.stopped_line = trace_.lines.back().line;
  }
  r.name = start_.name;
  r.port = start_.port;
  r.machine = start_.machine;
  if (start_.program) {
    r.program_lines = start_.program->lines();
    r.program_bytes = start_.program->size();
  }
  r.started_at = start_.started_at;
  r.ended_at = now;
  r.duration_ms = offset(now);
  // Each pause is measured on its own, so after a clock step their sum can exceed the duration.
  r.paused_ms = std::min(paused_ms_, r.duration_ms);
  r.estimated_ms = estimate_ms;
  r.start_line = start_.start_line;
  r.alarm = alarm_;
  return FinishedJob{std::move(r), std::move(start_.job), std::move(trace_), std::move(start_.program)};
}

support::Result<std::optional<StoppedAt>> in_source_lines(JobTrace& trace, std::optional<std::uint64_t> stopped_line,
                                                          job_library::provenance::Locator& locator) {
  // The results are collected aside and assigned after the last lookup, so an early return leaves
  // the trace untouched. Both lists grow together and keep matching indexes.
  std::vector<LineEntry> lines;
  std::vector<SourceLineEntry> sources;
  for (const auto& entry : trace.lines) {
    auto found = locator.locate(entry.line);
    if (!found) return support::fail(std::move(found.error()));
    // Piece 0 is a link between pieces: outside every piece.
    if (!*found || (*found)->piece == 0) continue;
    lines.push_back({entry.at, (*found)->product_line});
    sources.push_back({entry.at, (*found)->piece, (*found)->source_line});
  }
  std::optional<StoppedAt> stopped;
  if (stopped_line) {
    auto found = locator.locate(*stopped_line);
    if (!found) return support::fail(std::move(found.error()));
    if (*found && (*found)->piece != 0) stopped = StoppedAt{(*found)->piece, (*found)->source_line, (*found)->product_line};
  }
  trace.lines = std::move(lines);
  trace.source_lines = std::move(sources);
  trace.line_convention = LineConvention::source;
  return stopped;
}

}  // namespace history::recorder
