#pragma once
// Live Activities: which message goes to which device for each job event, and
// when. Runs inside the job-event fan-out's own task; makes no request and
// never waits (the sends go through the relay queue).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/fwd.hpp"
#include "server/push/service.hpp"
#include "server/push/types.hpp"

namespace push {

inline constexpr std::int64_t kRemoteStartDelayMs = 15000;

// The members of a "job.progress" payload read here.
struct JobProgress {
  std::string phase;  // "running" or "paused"
  std::optional<double> progress;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<double> remaining_time;  // ms
  std::optional<std::string> hold_reason;
  std::optional<std::string> tool;
  std::optional<std::uint32_t> piece;
  std::optional<std::uint32_t> piece_count;

  static JobProgress from_json(const json::Value& payload);
};

ContentState content_state_of(const JobProgress& p, std::int64_t now_ms);

struct LiveActivity {
  JobProgress progress;
  std::optional<ContentState> sent;
  std::int64_t sent_at = 0;
  std::set<std::string> started;
  std::int64_t since = 0;

  enum class Pass : std::uint8_t { update, start_only, end };

  static std::vector<ActivitySend> on_progress(std::optional<LiveActivity>& la, const JobProgress& p,
                                               std::int64_t now, const std::vector<ActivityTarget>& targets,
                                               std::int64_t start_delay = kRemoteStartDelayMs);
  static std::vector<ActivitySend> finish(std::optional<LiveActivity>& la, bool stopped, std::int64_t now,
                                          const std::vector<ActivityTarget>& targets);
  static std::vector<ActivitySend> on_alarm(std::optional<LiveActivity>& la, std::int64_t now,
                                            const std::vector<ActivityTarget>& targets);
  static std::vector<ActivitySend> sends(std::optional<LiveActivity>& la, const ActivityMessage& message, Pass pass,
                                         std::int64_t now, const std::vector<ActivityTarget>& targets,
                                         std::int64_t start_delay = kRemoteStartDelayMs);
};

}  // namespace push
