// The hub's side of autolevel probing. One planned point is probed at a time,
// each as its own probing request of the controller: the controller collects
// the probe results of that request's lines only, so a probe answered for
// anything else never lands in the grid, and an error or alarm while a point
// is probed ends the session as failed with nothing kept.

#include <algorithm>

#include <fmt/format.h>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/native/hub/hub.hpp"

namespace native::hub {

namespace cmd = cnc_controller::controller::command;
using json::Value;
using native::controller::Command;
namespace guarding = native::controller::guarding;
namespace autolevel = machine::autolevel;

namespace {

constexpr const char* kHubAutolevelLog = "vantrel_core::native::hub";

// Turns an event's optional payload into the argument list the emit functions take: one argument
// when the event has data, an empty list when it has none.
std::vector<Value> event_arguments(const autolevel::AutolevelEvent& e) {
  std::vector<Value> out;
  if (e.data()) out.push_back(*e.data());
  return out;
}

}  // namespace

// The session is made on first use from the shared store. Code that must not bring one into being,
// such as probed_map and autolevel_state_reported, tests autolevel_ itself instead of calling
// this.
autolevel::Autolevel& Hub::autolevel() {
  if (!autolevel_) autolevel_ = std::make_unique<autolevel::Autolevel>(store_);
  return *autolevel_;
}

// Prefers the live session's map to the stored one and gives nothing until the grid is finished:
// at least 3 positions, and no fewer than the planned points. With 6 planned, 5 positions give
// nullopt; 2 of 2 do as well, because 2 is below 3.
std::optional<job_library::surface_map::SurfaceMap> Hub::probed_map() const {
  std::optional<autolevel::SurfaceMap> probed;
  if (autolevel_) {
    probed = autolevel_->map();
  } else {
    // The lock lasts only while the stored map is copied out; the checks below work on the copy.
    auto locked = store_.lock();
    probed = locked->surface_map;
  }
  if (!probed) return std::nullopt;
  const auto points = probed->probed_positions.size();
  if (points < 3 || points < probed->probe_points.size()) return std::nullopt;
  return autolevel::surface_map(probed->probed_positions, probed->probed_at.value_or(0), probed->probed_with);
}

// Sends the session's next point as one Probe request and keeps its id in autolevel_request_, by
// which autolevel_probed knows the answer. When the session has no lines to give, nothing is sent
// and the id stays as it was. The first point, asked for by an app, goes under the command guard;
// the points that follow from an answer go without one.
void Hub::autolevel_send_point(const RequestOrigin& origin, bool guarded) {
  auto lines = autolevel().point_lines(autolevel().next_point());
  if (lines.empty()) return;
  const std::uint64_t id = next_request_id();
  autolevel_request_ = id;
  std::vector<Command> c;
  c.emplace_back(cmd::Probe{id, std::move(lines)});
  if (guarded) {
    send_intent(origin, std::move(c));
  } else {
    to_controller(guarding::None{}, std::move(c), origin);
  }
}

// Any name other than the first two falls through to the start branch, so the caller must pass
// autolevel names only; Hub::command sees to that.
void Hub::autolevel_command(const std::string& name, const RequestOrigin& origin, const Value& parameters,
                            Ack& ack) {
  auto& session = autolevel();
  if (name == "autolevel:getProbeState") {
    if (ack) {
      std::vector<Value> reply;
      reply.emplace_back(nullptr);
      reply.push_back(session.probe_state_reply());
      // The ack is moved out and emptied before it is called, so it cannot be answered a second
      // time.
      auto once = std::move(ack);
      ack = nullptr;
      once(std::move(reply));
    }
    return;
  }
  if (name == "autolevel:stop") {
    // The id is dropped before the reset goes out. The answer the reset provokes for the probing
    // request then matches nothing, and the apps see no autolevel:error for a stop they asked for.
    autolevel_request_.reset();
    std::vector<Command> c;
    c.emplace_back(cmd::Reset{});
    send_intent(origin, std::move(c));
    if (auto stopped = session.stop(); !stopped)
      LOG_ERROR(kHubAutolevelLog, "cannot forget the surface map: {}", stopped.error().chain());
    return;
  }
  // "autolevel:start"
  auto plan = session.start(parameters, machine_snapshot().state);
  // A plan that cannot be made is told to every member, not just to the app that asked.
  if (!plan) {
    autolevel_request_.reset();
    Value message{{"message", plan.error()}};
    emit_to_members("autolevel:error", {std::move(message)});
    return;
  }
  if (plan->points == 0) {
    // A test probe, or a grid without points: plain lines, no session.
    autolevel_request_.reset();
    if (plan->lines.empty()) return;
    std::vector<Command> c;
    c.emplace_back(cmd::Lines{std::nullopt, std::move(plan->lines)});
    send_intent(origin, std::move(c));
    return;
  }
  autolevel_send_point(origin, true);
}

// Returns true when the report was the session's, which tells controller_event to stop there;
// false passes it on to the pending requests. Both ids must be present and equal.
bool Hub::autolevel_probed(const cnc_controller::controller::event::ProbeReports& e) {
  if (!e.request || !autolevel_request_ || *e.request != *autolevel_request_) return false;
  autolevel_request_.reset();
  auto& session = autolevel();
  if (!session.probing()) return true;
  // Noted before on_probe runs, so that progress can be checked afterwards: if next_point still
  // says 2, point 2 was not recorded.
  const std::size_t point = session.next_point();
  std::optional<std::string> failure;
  const cnc_controller::controller::ProbeReport* report = nullptr;
  if (e.error) {
    failure = *e.error;
  } else {
    // The first report that made contact counts; later ones of the same request are ignored.
    for (const auto& r : e.reports)
      if (r.success) {
        report = &r;
        break;
      }
    if (!report) failure = "the probe touched nothing";
  }
  Snapshot s = machine_snapshot();
  std::vector<autolevel::AutolevelEvent> events;
  if (!failure) {
    events = session.on_probe(*report, s.state);
    // A report the session cannot use leaves the point unprobed; going on
    // would record the next point's answer for it.
    if (session.next_point() == point) failure = "the probe gave no position";
  }
  if (failure) {
    auto error = session.failed(fmt::format("Autolevel probing failed at point {}: {}", point, *failure));
    emit_to_members(error.event(), event_arguments(error));
    return true;
  }
  const bool complete = std::ranges::any_of(
      events, [](const auto& ev) { return ev.kind == autolevel::AutolevelEvent::Kind::complete; });
  if (complete) {
    // The time is set before the map is read, because both the kept document and the announced map
    // carry it.
    session.completed_at(clock_());
    const auto& map = session.map();
    if (map.probed_positions.size() >= 3 && map.probed_positions.size() >= map.probe_points.size() &&
        map_keeper_) {
      auto document = autolevel::surface_map(map.probed_positions, map.probed_at.value_or(0), map.probed_with);
      // A map that cannot be kept is only logged; the apps still hear that the probing is
      // complete.
      if (auto kept = map_keeper_(document)) {
        LOG_INFO(kHubAutolevelLog, "surface map {} kept", *kept);
      } else {
        LOG_WARN(kHubAutolevelLog, "cannot keep the surface map: {}", kept.error().chain());
      }
    }
    // Appended last, so the apps get the update, then the completion, then the whole map.
    events.push_back(autolevel::map_json(map, autolevel::current_work_zero(s.state)));
  }
  for (const auto& ev : events) emit_to_members(ev.event(), event_arguments(ev));
  if (session.probing()) autolevel_send_point(RequestOrigin{"autolevel:start", {}, std::nullopt}, false);
  return true;
}

// Runs on every machine state event, but speaks only when the session reports a change of
// staleness, so steady status reports cause no traffic.
void Hub::autolevel_state_reported() {
  if (!autolevel_) return;
  if (auto changed = autolevel_->staleness_changed(machine_snapshot().state))
    emit_to_members(changed->event(), event_arguments(*changed));
}

void Hub::autolevel_replay(const std::string& socket_id) {
  auto& session = autolevel();
  if (session.map().probed_positions.empty()) return;
  auto ev = autolevel::map_json(session.map(), autolevel::current_work_zero(machine_snapshot().state));
  emit_to(socket_id, ev.event(), event_arguments(ev));
}

// Called once the link is gone but while the members are still listed, so the failure reaches
// them. Without an outstanding probing request there is nothing to end.
void Hub::autolevel_link_ended() {
  if (!autolevel_request_) return;
  autolevel_request_.reset();
  if (!autolevel_ || !autolevel_->probing()) return;
  auto error = autolevel_->failed("Autolevel probing failed: the machine was disconnected.");
  emit_to_members(error.event(), event_arguments(error));
}

}  // namespace native::hub
