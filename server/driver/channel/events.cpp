/*
 * Turns parsed JSON from the driver into typed status records, snapshots and machine events. Each
 * record reader binds a table of fields to a local value, has the shared JSON record reader fill
 * it and returns either the complete value or a failure. `MachineEvent::decode` finds the event
 * name's position in a name table and uses it to choose the fields, the alternative and the kind
 * named in failures. The event name tables, the switch and the variant therefore have to keep one
 * common order.
 */
#include "server/driver/channel/events.hpp"

#include <array>

#include "json/read.hpp"
#include "json/text.hpp"

namespace driver::channel::events {

namespace events_detail {

using json::Presence;
// A missing required key is a failure. An optional one may be missing or null and then leaves its
// `std::optional` empty. A defaulted one may be missing and keeps the member's initial value, but
// null does not ask for the default: `{"hold":null}` is refused as not being a boolean.
constexpr Presence kRequired = Presence::required;
constexpr Presence kOptional = Presence::optional;
constexpr Presence kDefaulted = Presence::defaulted;

// The position found here is cast straight to the enumeration, so the names follow the order of
// `Workflow`: "paused" is at 2, which is `Workflow::paused`. `kPhaseNames` is tied to `JobPhase`
// in the same way.
constexpr std::array<std::string_view, 3> kWorkflowNames = {"idle", "running", "paused"};
constexpr std::array<std::string_view, 2> kPhaseNames = {"running", "paused"};

// The position equals the alternative's index in `MachineEventKind` and the case number in
// `decode`; "job.paused" is 10 in all three. An event inserted in only one of them would shift the
// names of those after it.
constexpr std::array<std::string_view, 16> kEventNames = {
    "port.opened",   "port.closed",      "controller.state", "controller.settings", "controller.capabilities",
    "workflow.state", "sender.status",   "controller.alarm", "controller.error",    "job.progress",
    "job.paused",    "job.completed",    "job.pieceCompleted", "job.stopped",       "job.alarm",
    "machine.settings"};
constexpr std::array<std::string_view, 16> kKindNames = {
    "PortOpened",   "PortClosed",   "ControllerState", "ControllerSettings", "ControllerCapabilities",
    "WorkflowState", "SenderStatus", "Alarm",          "Error",              "JobProgress",
    "JobPaused",    "JobCompleted", "PieceCompleted",  "JobStopped",         "JobAlarm",
    "MachineSettings"};

// `fields` refer to members of the caller's local value, and `out` is that same object. The
// `std::move` at the call is only a cast, so the object is filled first and really moved at the
// return. Arrays are accepted by default, so the order of a field table is also the order of the
// elements in the array form.
template <class T>
json::Result<T> record(const json::Value& v, std::string_view expected, std::span<const json::Field> fields,
                       T&& out, json::Forms forms = json::Forms::object_or_array) {
  if (auto r = json::read_record(v, expected, fields, forms); !r) return json::fail(std::move(r.error()));
  return std::move(out);
}

// A record of an event kind: an object only.
template <class T>
json::Result<MachineEvent> kind_record(const json::Value& v, std::size_t index, std::span<const json::Field> fields,
                                       T& out) {
  const std::string expected = "struct variant MachineEvent::" + std::string(kKindNames[index]);
  if (auto r = json::read_record(v, expected, fields, json::Forms::object_only); !r)
    return json::fail(std::move(r.error()));
  return MachineEvent{MachineEventKind{std::in_place_type<T>, std::move(out)}};
}

}  // namespace events_detail

using namespace events_detail;

// `get_enum` yields a position in the name list, or a failure for an unlisted name, so the cast
// stays within the enumerators. Besides "paused" it also takes the single-key form
// `{"paused":null}`.
json::Result<Workflow> read_workflow(const json::Value& v) {
  auto i = json::get_enum(v, kWorkflowNames);
  if (!i) return json::fail(std::move(i.error()));
  return static_cast<Workflow>(*i);
}

json::Result<JobPhase> read_job_phase(const json::Value& v) {
  auto i = json::get_enum(v, kPhaseNames);
  if (!i) return json::fail(std::move(i.error()));
  return static_cast<JobPhase>(*i);
}

json::Result<SenderStatus> read_sender_status(const json::Value& v) {
  SenderStatus s;
  const json::Field fields[] = {
      json::field("name", kOptional, s.name),
      json::field("hold", kDefaulted, s.hold),
      json::field("holdReason", kOptional, s.hold_reason),
      json::field("total", kDefaulted, s.total),
      json::field("sent", kDefaulted, s.sent),
      json::field("received", kDefaulted, s.received),
      json::field("startTime", kOptional, s.start_time),
      json::field("finishTime", kOptional, s.finish_time),
      json::field("elapsedTime", kOptional, s.elapsed_time),
      json::field("remainingTime", kOptional, s.remaining_time),
  };
  return record(v, "struct SenderStatus", fields, std::move(s));
}

// In array form, `["a","running"]` fails with "invalid length 4": positions 0 and 1 are given,
// `received` and `total` at 2 and 3 fall back to their defaults, but the optional `elapsedTime` at
// 4 may not be left out of an array and has to be an explicit null.
json::Result<JobProgress> read_job_progress(const json::Value& v) {
  JobProgress p;
  const json::Field fields[] = {
      json::field("port", kRequired, p.port),
      json::record_field("phase", kRequired, p.phase, read_job_phase),
      json::field("received", kDefaulted, p.received),
      json::field("total", kDefaulted, p.total),
      json::field("elapsedTime", kOptional, p.elapsed_time),
      json::field("remainingTime", kOptional, p.remaining_time),
      json::field("progress", kOptional, p.progress),
      json::field("piece", kOptional, p.piece),
      json::field("pieceCount", kOptional, p.piece_count),
      json::field("holdReason", kOptional, p.hold_reason),
      json::field("tool", kOptional, p.tool),
  };
  return record(v, "struct JobProgress", fields, std::move(p));
}

// `controllerState` and `controllerSettings` are plain JSON values that start as null, so a
// missing key and an explicit null read the same.
json::Result<PortSnapshot> read_port_snapshot(const json::Value& v) {
  PortSnapshot p;
  const json::Field fields[] = {
      json::field("port", kRequired, p.port),
      json::field("controllerType", kRequired, p.controller_type),
      json::field("open", kRequired, p.open),
      json::field("ready", kDefaulted, p.ready),
      json::record_field("workflowState", kRequired, p.workflow_state, read_workflow),
      json::field("controllerState", kDefaulted, p.controller_state),
      json::field("controllerSettings", kDefaulted, p.controller_settings),
      json::field("capabilities", kOptional, p.capabilities),
      json::record_field("sender", kOptional, p.sender, read_sender_status),
  };
  return record(v, "struct PortSnapshot", fields, std::move(p));
}

json::Result<Snapshot> read_snapshot(const json::Value& v) {
  Snapshot s;
  auto ports = [](const json::Value& list) -> json::Result<std::vector<PortSnapshot>> {
    if (!list.is_array()) return json::fail(json::invalid_type(json::describe(list), "a sequence"));
    std::vector<PortSnapshot> out;
    out.reserve(list.size());
    for (const auto& item : list) {
      auto port = read_port_snapshot(item);
      // One unreadable port fails the whole snapshot, so a caller never gets a shortened list that
      // looks complete.
      if (!port) return json::fail(std::move(port.error()));
      out.push_back(std::move(*port));
    }
    return out;
  };
  const json::Field fields[] = {
      json::field("jobActive", kRequired, s.job_active),
      json::field("machineIdle", kRequired, s.machine_idle),
      json::field("lastManualActivityAt", kOptional, s.last_manual_activity_at),
      json::record_field("ports", kRequired, s.ports, ports),
  };
  return record(v, "struct Snapshot", fields, std::move(s));
}

std::string_view MachineEvent::name() const { return kEventNames[kind.index()]; }

json::Result<MachineEvent> MachineEvent::decode(std::string_view name, const json::Value& payload) {
  std::size_t index = 0;
  while (index < kEventNames.size() && kEventNames[index] != name) ++index;
  // The search ran past the last name. Matching is exact, so "Port.Opened" ends here too, with a
  // text that lists the accepted names.
  if (index == kEventNames.size()) return json::fail(json::unknown_variant(name, kEventNames));
  const json::Value& v = payload;
  switch (index) {
    // A whole number written as a float does not count as an integer: a `baudrate` of 115200.0 is
    // refused.
    case 0: {
      PortOpened e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::field("controllerType", kRequired, e.controller_type),
                               json::field("baudrate", kOptional, e.baudrate)};
      return kind_record(v, index, f, e);
    }
    case 1: {
      PortClosed e;
      const json::Field f[] = {json::field("port", kRequired, e.port)};
      return kind_record(v, index, f, e);
    }
    case 2: {
      ControllerState e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::field("controllerType", kRequired, e.controller_type),
                               json::field("state", kRequired, e.state)};
      return kind_record(v, index, f, e);
    }
    case 3: {
      ControllerSettings e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::field("controllerType", kRequired, e.controller_type),
                               json::field("settings", kRequired, e.settings)};
      return kind_record(v, index, f, e);
    }
    case 4: {
      ControllerCapabilities e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::field("capabilities", kRequired, e.capabilities)};
      return kind_record(v, index, f, e);
    }
    case 5: {
      WorkflowState e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::record_field("state", kRequired, e.state, read_workflow)};
      return kind_record(v, index, f, e);
    }
    case 6: {
      SenderStatusEvent e;
      const json::Field f[] = {json::field("port", kRequired, e.port),
                               json::record_field("status", kRequired, e.status, read_sender_status)};
      return kind_record(v, index, f, e);
    }
    // Alarm and error payloads have the same fields, so both are read into an Alarm. `index` still
    // picks the kind name, so a bad "controller.error" payload is reported as MachineEvent::Error.
    case 7:
    case 8: {
      Alarm e;
      const json::Field f[] = {json::field("port", kRequired, e.port), json::field("code", kOptional, e.code),
                               json::field("message", kOptional, e.message), json::field("type", kOptional, e.type)};
      if (index == 7) return kind_record(v, index, f, e);
      auto decoded = kind_record(v, index, f, e);
      if (!decoded) return decoded;
      auto& alarm = std::get<Alarm>(decoded->kind);
      // The fields move into an Error because `name()` goes by the alternative held; left as an
      // Alarm, the event would call itself "controller.alarm".
      return MachineEvent{MachineEventKind{std::in_place_type<Error>,
                                           Error{std::move(alarm.port), alarm.code, std::move(alarm.message),
                                                 std::move(alarm.type)}}};
    }
    // The payload is the progress record itself, not an object around it, so the array form is
    // accepted here and failures name `struct JobProgress` instead of a MachineEvent kind.
    case 9: {
      auto progress = read_job_progress(v);
      if (!progress) return json::fail(std::move(progress.error()));
      return MachineEvent{MachineEventKind{std::in_place_type<JobProgressEvent>, JobProgressEvent{std::move(*progress)}}};
    }
    case 10: {
      JobPaused e;
      const json::Field f[] = {json::field("port", kRequired, e.port), json::field("reason", kRequired, e.reason),
                               json::field("message", kOptional, e.message)};
      return kind_record(v, index, f, e);
    }
    case 11: {
      JobCompleted e;
      const json::Field f[] = {json::field("port", kRequired, e.port), json::field("name", kOptional, e.name)};
      return kind_record(v, index, f, e);
    }
    case 12: {
      PieceCompleted e;
      const json::Field f[] = {json::field("port", kRequired, e.port), json::field("piece", kRequired, e.piece),
                               json::field("pieceCount", kRequired, e.piece_count)};
      return kind_record(v, index, f, e);
    }
    case 13: {
      JobStopped e;
      const json::Field f[] = {json::field("port", kRequired, e.port)};
      return kind_record(v, index, f, e);
    }
    case 14: {
      JobAlarm e;
      const json::Field f[] = {json::field("port", kRequired, e.port), json::field("code", kOptional, e.code),
                               json::field("message", kOptional, e.message)};
      return kind_record(v, index, f, e);
    }
    // Only position 15, "machine.settings", gets here, as an unknown name has already returned.
    // `value` must be present but may be any JSON value, null included.
    default: {
      MachineSettings e;
      const json::Field f[] = {json::field("key", kRequired, e.key), json::field("value", kRequired, e.value)};
      return kind_record(v, index, f, e);
    }
  }
}

}  // namespace driver::channel::events
