#pragma once
// The job recorder: follows one run from its start to its end on the hub's
// task and turns what it saw into the history's values. The hub creates it at
// a run's start and feeds it status reports, pauses, alarms and the end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/history/record.hpp"
#include "server/programs/store.hpp"
#include "support/error.hpp"

namespace job_library::provenance {
class Locator;
}

namespace history {

// A finished run as the history store takes it over.
struct FinishedJob {
  JobRecord record;
  // The served job that ran, with a pin of its source program.
  std::optional<std::pair<RanJob, programs::PinRef>> job;
  JobTrace trace;
  programs::PinRef program;
};

struct RunStart {
  std::optional<std::pair<RanJob, programs::PinRef>> job;
  std::string name;
  std::string port;
  std::string machine;
  std::vector<std::string> preamble;
  std::optional<std::uint32_t> baud_rate;
  programs::PinRef program;
  std::int64_t started_at = 0;
  std::uint64_t start_line = 1;
  std::map<std::string, std::string> settings;
};

namespace recorder {

class JobRecorder {
 public:
  explicit JobRecorder(RunStart start);

  // `line` 0 and an empty `state` mean none; fewer than three overrides record nothing.
  void observe(std::int64_t now, std::uint64_t line, std::string_view state, const std::vector<double>& overrides);
  void paused(std::int64_t now, std::string reason);
  void resumed(std::int64_t now);
  void alarm(std::optional<std::string> text);
  void set_completed() { completed_ = true; }
  // End code 0: completed, stopped or alarm; 1: the machine connection went away.
  FinishedJob finish(std::int64_t now, std::optional<std::uint64_t> stopped_line, int end_code,
                     std::optional<std::uint64_t> estimate_ms) &&;

  const JobTrace& trace() const { return trace_; }

 private:
  std::uint64_t offset(std::int64_t now) const;
  void start_timer(std::int64_t now);
  void stop_timer(std::int64_t now);

  RunStart start_;
  JobTrace trace_;
  bool pause_running_ = false;
  std::int64_t pause_started_at_ = 0;
  std::uint64_t paused_ms_ = 0;
  std::optional<std::string> alarm_;
  bool completed_ = false;
  bool program_paused_ = false;
  bool held_ = false;
};

// Maps the trace's sent lines to product and source lines; the trace stays
// as it was when the locator fails.
support::Result<std::optional<StoppedAt>> in_source_lines(JobTrace& trace, std::optional<std::uint64_t> stopped_line,
                                                          job_library::provenance::Locator& locator);

}  // namespace recorder

using recorder::JobRecorder;

}  // namespace history
