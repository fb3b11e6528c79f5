/*
 * Estimates the running time of the loaded program and follows a run against it. Loading a program
 * or changing the limits raises a counter, and unless a matching record is supplied, queues a
 * request under that number. `estimated` adopts a result only while its number is current.
 * `observe` then turns reports into remaining time and progress, which `decorate` writes into
 * payloads.
 */
#include "server/native/timing.hpp"

#include <cmath>
#include <limits>

#include "job-library/estimate/machine.hpp"
#include "server/logging/logging.hpp"
#include "server/native/json.hpp"

namespace native::timing {
namespace {

constexpr const char* kTimingLog = "vantrel_core::native::timing";

// Turns an override in percent into a factor: 150 gives 1.5. A missing, zero, negative or
// non-finite one counts as 1.
double factor(const std::vector<double>& overrides, std::size_t i) {
  if (i >= overrides.size()) return 1;
  double v = overrides[i] / 100;
  return std::isfinite(v) && v > 0 ? v : 1;
}

}  // namespace

std::uint64_t milliseconds(double seconds) {
  double ms = std::round(seconds * 1000);
  // Written as a negation so that NaN also gives 0.
  if (!(ms > 0)) return 0;
  // The constant is 2^64; converting a double that large to the integer type would be undefined.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

EstimateResult EstimateRequest::run() && {
  EstimateResult out;
  out.id = id;
  auto fail = [&](const support::Error& e) {
    LOG_WARN(kTimingLog, "cannot estimate the program {}: {}", program->sha256(), e.chain());
    return std::move(out);
  };
  auto lines = cnc_controller::program::sender_lines(*program);
  if (!lines) return fail(lines.error());
  estimate::Estimator estimator(limits);
  while (auto line = (*lines)->next()) {
    if (!*line) return fail(line->error());
    estimator.line(**line);
  }
  out.record = EstimateRecord{std::move(estimator).finish(), limits};
  return out;
}

void Timing::limits_changed(const estimate::Limits& limits) {
  if (!program_) return;
  if (limits_ && *limits_ == limits) return;
  // Makes an estimate still being computed stale: with the counter now 5, `estimated` refuses the
  // result with id 4.
  ++counter_;
  limits_ = limits;
  pending_ = EstimateRequest{counter_, program_, limits};
}

bool Timing::program_loaded(service::Pin program, const estimate::Limits& limits,
                            std::optional<EstimateRecord> record) {
  record_.reset();
  observation_.reset();
  clock_.reset();
  program_ = std::move(program);
  ++counter_;
  limits_ = limits;
  if (record && record->limits == limits) {
    // Drops a request still queued for the previous program.
    pending_.reset();
    record_ = std::move(record);
    return true;
  }
  pending_ = EstimateRequest{counter_, program_, limits};
  return false;
}

void Timing::program_unloaded() {
  record_.reset();
  observation_.reset();
  clock_.reset();
  pending_.reset();
  program_.reset();
  ++counter_;
}

bool Timing::estimated(EstimateResult result) {
  if (result.id != counter_ || !program_ || !result.record) return false;
  record_ = std::move(result.record);
  return true;
}

void Timing::observe(const cnc_controller::sender::SenderReport& sender,
                     const native::controller::Snapshot& snapshot, std::int64_t now_ms) {
  if (!record_) return;
  if (snapshot.workflow == native::guard::Workflow::idle) {
    clock_.reset();
    observation_.reset();
    return;
  }
  if (sender.finished_at != 0) {
    observation_ = Observation{0, 1};
    return;
  }
  // A new start time means a new run and a new clock. The clock takes the lines before the start:
  // `start_line` 10 gives 9, while 0 and 1 both give 0.
  if (!clock_ || sender.started_at != clock_started_at_) {
    clock_.emplace(sender.start_line == 0 ? 0 : sender.start_line - 1);
    clock_started_at_ = sender.started_at;
  }
  const auto& active = snapshot.state.status.state;
  const bool moving = snapshot.workflow == native::guard::Workflow::running && active != "Hold" && active != "Door";
  const auto& overrides = snapshot.state.status.overrides;
  auto seen = clock_->observe(record_->estimate, now_ms, snapshot.line_running, moving, factor(overrides, 0),
                              factor(overrides, 1));
  observation_ = Observation{seen.remaining, seen.progress};
}

std::optional<std::uint64_t> Timing::remaining_from(std::uint64_t from) const {
  if (!record_) return std::nullopt;
  return milliseconds(record_->estimate.between(from, record_->estimate.lines).total());
}

void Timing::decorate(json::Value& payload) const {
  if (!payload.is_object()) return;
  if (record_) payload["estimatedTime"] = milliseconds(record_->estimate.totals.total());
  if (observation_) {
    payload["remainingTime"] = milliseconds(observation_->remaining);
    // Keeps three decimals: 0.12345 is sent as 0.123.
    payload["progress"] = native::json::number(std::round(observation_->progress * 1000) / 1000);
  }
}

}  // namespace native::timing
