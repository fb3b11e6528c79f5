/*
 * Turns job progress, alarms and endings into messages for the devices that show a live activity.
 * A report becomes a content state, on_progress decides whether it is due, and sends picks an
 * update or a start for each target. The optional activity is the shared state: the first report
 * creates it, alarms and later reports change it, and finish empties it. It remembers the last
 * state sent and which devices were already started.
 */
#include "server/push/live_activity.hpp"

#include <cmath>
#include <limits>

#include "json/value.hpp"

namespace push {

namespace {

// Rounds down also below zero, where division alone rounds towards zero: -1500 ms gives -1 and
// then -2.
std::int64_t seconds_of(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --s;
  return s;
}

// Casting a double outside the integer's range is undefined, so both ends are cut off just inside
// 2^63, and a NaN becomes 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

template <class T>
std::optional<T> number_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  if constexpr (std::is_same_v<T, double>) {
    return it->get<double>();
  } else {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return std::nullopt;
    auto u = it->get<std::uint64_t>();
    // A value too large for the type counts as absent instead of wrapping: 4294967296 does not
    // become piece 0.
    if (u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(u);
  }
}

std::optional<std::string> text_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

JobProgress JobProgress::from_json(const json::Value& v) {
  JobProgress p;
  if (!v.is_object()) return p;
  p.phase = text_member(v, "phase").value_or("running");
  p.progress = number_member<double>(v, "progress");
  p.received = number_member<std::uint64_t>(v, "received").value_or(0);
  p.total = number_member<std::uint64_t>(v, "total").value_or(0);
  p.remaining_time = number_member<double>(v, "remainingTime");
  p.hold_reason = text_member(v, "holdReason");
  p.tool = text_member(v, "tool");
  p.piece = number_member<std::uint32_t>(v, "piece");
  p.piece_count = number_member<std::uint32_t>(v, "pieceCount");
  return p;
}

ContentState content_state_of(const JobProgress& p, std::int64_t now_ms) {
  ContentState cs;
  double x = 0;
  // A reported fraction wins over the byte counts. With neither, progress is 0, and a total of 0
  // is never divided by.
  if (p.progress) {
    x = std::isnan(*p.progress) ? 0 : std::clamp(*p.progress, 0.0, 1.0);
  } else if (p.total > 0) {
    x = static_cast<double>(std::min(p.received, p.total)) / static_cast<double>(p.total);
  }
  // Rounds to thousandths: 1 of 3 received gives 333.83 after adding the half, hence 0.333.
  cs.progress = std::floor(x * 1000 + 0.5) / 1000;
  cs.phase = p.phase == "paused" ? Phase::paused : Phase::running;
  if (cs.phase == Phase::running && p.remaining_time && *p.remaining_time > 0)
    cs.estimated_end = saturate(std::floor((static_cast<double>(now_ms) + *p.remaining_time) / 1000));
  if (cs.phase == Phase::paused) cs.reason = p.hold_reason;
  cs.tool = p.tool && *p.tool == "laser" ? Tool::laser : Tool::spindle;
  if (p.piece && p.piece_count && *p.piece_count >= 2) {
    cs.piece = p.piece;
    cs.piece_count = p.piece_count;
  }
  return cs;
}

std::vector<ActivitySend> LiveActivity::sends(std::optional<LiveActivity>& la, const ActivityMessage& message,
                                              Pass pass, std::int64_t now, const std::vector<ActivityTarget>& targets,
                                              std::int64_t start_delay) {
  std::vector<ActivitySend> out;
  for (const auto& t : targets) {
    if (t.update) {
      if (pass != Pass::start_only) out.push_back(ActivitySend{message, t.device_id, *t.update, TicketKind::update});
      continue;
    }
    // A start needs a live activity and a running phase, so alarms and endings only reach devices
    // that already have an update address.
    if (!t.start || !la || pass == Pass::end || message.content_state.phase != Phase::running) continue;
    if (la->started.contains(t.device_id) || now - la->since < start_delay) continue;
    ActivityMessage start;
    start.content_state = message.content_state;
    start.content_state.phase = Phase::running;
    start.event = ActivityEvent::start;
    start.stale_date = message.stale_date;
    // Noted as soon as the start is issued, so later calls do not start the same device twice
    // within this activity.
    la->started.insert(t.device_id);
    out.push_back(ActivitySend{std::move(start), t.device_id, *t.start, TicketKind::start});
  }
  return out;
}

std::vector<ActivitySend> LiveActivity::on_progress(std::optional<LiveActivity>& la, const JobProgress& p,
                                                    std::int64_t now, const std::vector<ActivityTarget>& targets,
                                                    std::int64_t start_delay) {
  if (!la) la = LiveActivity{p, std::nullopt, 0, {}, now};
  la->progress = p;
  const ContentState cs = content_state_of(p, now);
  const std::int64_t stale = seconds_of(now) + 300;
  // Empty means that nothing is due. A value means send, and says whether it is urgent.
  std::optional<bool> urgent;
  if (!la->sent) {
    urgent = true;
  } else if (cs.phase != la->sent->phase) {
    urgent = true;
  } else if (cs.piece != la->sent->piece) {
    urgent = false;
  } else {
    // After 12 s a step of 0.05 is sent but one of 0.02 waits; from 30 s on 0.01 is enough, and
    // from 120 s on no change is needed.
    const std::int64_t elapsed = now - la->sent_at;
    const double delta = std::fabs(cs.progress - la->sent->progress);
    // A small tolerance keeps rounded steps such as 0.05 from missing by one ulp.
    constexpr double eps = 1e-9;
    if (elapsed >= 120000 || (elapsed >= 30000 && delta >= 0.01 - eps) || (elapsed >= 10000 && delta >= 0.05 - eps))
      urgent = false;
  }
  ActivityMessage message{cs, ActivityEvent::update, std::nullopt, stale, std::nullopt};
  // Tests whether a value is present, so a send that is not urgent passes too.
  if (urgent) {
    la->sent = cs;
    la->sent_at = now;
    message.urgent = *urgent;
    return sends(la, message, Pass::update, now, targets, start_delay);
  }
  // No update is due, but a device whose start delay has passed can still be started. The last
  // sent state stays as it was, so the intervals are not disturbed.
  if (cs.phase != Phase::running || now - la->since < start_delay) return {};
  bool any = false;
  for (const auto& t : targets)
    if (t.start && !t.update && !la->started.contains(t.device_id)) any = true;
  if (!any) return {};
  return sends(la, message, Pass::start_only, now, targets, start_delay);
}

std::vector<ActivitySend> LiveActivity::on_alarm(std::optional<LiveActivity>& la, std::int64_t now,
                                                 const std::vector<ActivityTarget>& targets) {
  if (!la) return {};
  ContentState cs = content_state_of(la->progress, now);
  cs.estimated_end.reset();
  cs.phase = Phase::alarm;
  // Recording the alarm makes the next progress report differ in phase, so it goes out at once as
  // urgent. It also lets finish see that the job ended in alarm.
  la->sent = cs;
  la->sent_at = now;
  ActivityMessage message{cs, ActivityEvent::update, true, seconds_of(now) + 300, std::nullopt};
  return sends(la, message, Pass::update, now, targets);
}

std::vector<ActivitySend> LiveActivity::finish(std::optional<LiveActivity>& la, bool stopped, std::int64_t now,
                                               const std::vector<ActivityTarget>& targets) {
  if (!la) return {};
  LiveActivity held = std::move(*la);
  // Emptied before sending, so the next report begins a new activity. The data needed here was
  // moved out first.
  la.reset();
  ContentState cs = content_state_of(held.progress, now);
  cs.estimated_end.reset();
  std::int64_t dismissal = seconds_of(now);
  // An alarm sent last outranks `stopped`. Alarm and finished states stay for 900 s, while a
  // stopped one may be dismissed at once.
  if (held.sent && held.sent->phase == Phase::alarm) {
    cs.phase = Phase::alarm;
    dismissal += 900;
  } else if (stopped) {
    cs.phase = Phase::stopped;
  } else {
    cs.phase = Phase::finished;
    // The last report may have been below the end, so a finished job is set to full progress.
    cs.progress = 1.0;
    dismissal += 900;
  }
  ActivityMessage message{cs, ActivityEvent::end, std::nullopt, std::nullopt, dismissal};
  return sends(la, message, Pass::end, now, targets);
}

}  // namespace push
