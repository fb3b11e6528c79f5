#pragma once
// The running time estimate of the loaded program: the estimate itself, made
// on the blocking pool with the machine's limits, and the clock that follows
// a run. Every "sender:status" the hub sends carries the estimated time, and
// during a run the remaining time and the progress.

#include <cstdint>
#include <optional>

#include "job-library/estimate/estimate.hpp"
#include "job-library/estimate/job.hpp"
#include "json/value.hpp"
#include "server/native/controller.hpp"
#include "server/native/service/input.hpp"

namespace native::timing {

namespace estimate = job_library::estimate;

struct EstimateRecord {
  estimate::Estimate estimate;
  estimate::Limits limits;
};

struct EstimateResult final : service::WorkResult {
  std::uint64_t id = 0;
  std::optional<EstimateRecord> record;  // none: the program could not be read
};

struct EstimateRequest {
  std::uint64_t id = 0;
  service::Pin program;
  estimate::Limits limits;

  // Blocking: reads the program once, as the sender would stream it.
  EstimateResult run() &&;
};

class Timing {
 public:
  void limits_changed(const estimate::Limits& limits);
  // True when the given record serves (made with the same limits); false
  // when an estimate request was queued instead.
  bool program_loaded(service::Pin program, const estimate::Limits& limits, std::optional<EstimateRecord> record);
  // No program is loaded any more.
  void program_unloaded();
  // The request for the actor to run on the blocking pool.
  std::optional<EstimateRequest> take_request() { return std::exchange(pending_, std::nullopt); }
  // Adopts a result that is still current; false for a stale one, and for
  // one without an estimate (the record in use stays).
  bool estimated(EstimateResult result);

  void observe(const cnc_controller::sender::SenderReport& sender, const native::controller::Snapshot& snapshot,
               std::int64_t now_ms);
  // Adds "estimatedTime", "remainingTime" and "progress" to a payload object.
  void decorate(json::Value& payload) const;

  struct Observation {
    double remaining = 0;  // seconds
    double progress = 0;   // 0 to 1
  };
  const std::optional<EstimateRecord>& record() const { return record_; }
  // What the last status of the run said; none outside a run.
  const std::optional<Observation>& observation() const { return observation_; }
  // Whole milliseconds of the estimate from the end of line `from` to the
  // program's end; none without an estimate.
  std::optional<std::uint64_t> remaining_from(std::uint64_t from) const;

 private:
  std::optional<Observation> observation_;
  std::optional<EstimateRecord> record_;
  std::optional<estimate::Limits> limits_;
  std::optional<EstimateRequest> pending_;
  std::uint64_t counter_ = 0;
  service::Pin program_;
  std::optional<estimate::job::JobClock> clock_;
  std::uint64_t clock_started_at_ = 0;
};

// Seconds as whole milliseconds, rounded half away from zero; negative gives
// 0, too large the largest unsigned value.
std::uint64_t milliseconds(double seconds);

}  // namespace native::timing
