/*
 * Defines plain value types for the driver's reports and the functions that build them from JSON.
 * The read functions return a whole record or a failure, and `MachineEvent::decode` uses some of
 * them for events that carry such a record or state. A MachineEvent stores no name: the
 * alternative held in its variant decides what `name()` returns, so the variant's order is part of
 * the decoding. A member's initial value is what stays in place when a defaulted key is absent.
 */
#pragma once
// What the driver program reports about the machine: the status records inside
// its events and its first snapshot, and the sixteen kinds of machine event.
// Every record is read from an already parsed JSON value by the system's
// common reading rules (keys in ascending order, unknown keys ignored, the
// failure texts of json/read.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace driver::channel::events {

// Numbered by position in the name lists of events.cpp, so the enumerations and those lists have
// to change together.
enum class Workflow : std::uint8_t { idle, running, paused };
enum class JobPhase : std::uint8_t { running, paused };

struct SenderStatus {
  std::optional<std::string> name;
  bool hold = false;
  // May be any JSON value here, while JobProgress takes its `hold_reason` only as a string.
  std::optional<json::Value> hold_reason;
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> start_time;
  std::optional<std::uint64_t> finish_time;
  std::optional<double> elapsed_time;
  std::optional<double> remaining_time;
  friend bool operator==(const SenderStatus&, const SenderStatus&) = default;
};

struct JobProgress {
  std::string port;
  JobPhase phase = JobPhase::running;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<double> elapsed_time;
  std::optional<double> remaining_time;
  // Taken as the driver sends it; it is not computed from `received` and `total`, nor checked
  // against them.
  std::optional<double> progress;
  std::optional<std::uint32_t> piece;
  std::optional<std::uint32_t> piece_count;
  std::optional<std::string> hold_reason;
  std::optional<std::string> tool;
  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

struct PortSnapshot {
  std::string port;
  std::string controller_type;
  bool open = false;
  bool ready = false;
  Workflow workflow_state = Workflow::idle;
  json::Value controller_state;
  json::Value controller_settings;
  std::optional<json::Value> capabilities;
  // Empty when the driver sent null or no such key; an empty object gives a present status with
  // default values.
  std::optional<SenderStatus> sender;
  friend bool operator==(const PortSnapshot&, const PortSnapshot&) = default;
};

struct Snapshot {
  bool job_active = false;
  bool machine_idle = false;
  // Kept as the driver's text; the reader does not parse it as a time.
  std::optional<std::string> last_manual_activity_at;
  std::vector<PortSnapshot> ports;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

json::Result<Workflow> read_workflow(const json::Value& v);
json::Result<JobPhase> read_job_phase(const json::Value& v);
json::Result<SenderStatus> read_sender_status(const json::Value& v);
json::Result<JobProgress> read_job_progress(const json::Value& v);
json::Result<PortSnapshot> read_port_snapshot(const json::Value& v);
json::Result<Snapshot> read_snapshot(const json::Value& v);

// The machine events, in their fixed order.
struct PortOpened {
  std::string port, controller_type;
  std::optional<std::uint32_t> baudrate;
};
struct PortClosed {
  std::string port;
};
struct ControllerState {
  std::string port, controller_type;
  json::Value state;
};
struct ControllerSettings {
  std::string port, controller_type;
  json::Value settings;
};
struct ControllerCapabilities {
  std::string port;
  json::Value capabilities;
};
struct WorkflowState {
  std::string port;
  Workflow state = Workflow::idle;
};
struct SenderStatusEvent {
  std::string port;
  SenderStatus status;
};
struct Alarm {
  std::string port;
  std::optional<std::int64_t> code;
  std::optional<std::string> message, type;
};
// Has the same members as Alarm but is a type of its own, so that the variant's index tells the
// two events apart.
struct Error {
  std::string port;
  std::optional<std::int64_t> code;
  std::optional<std::string> message, type;
};
struct JobProgressEvent {
  JobProgress progress;
};
struct JobPaused {
  std::string port, reason;
  std::optional<std::string> message;
};
struct JobCompleted {
  std::string port;
  std::optional<std::string> name;
};
struct PieceCompleted {
  std::string port;
  std::uint32_t piece = 0, piece_count = 0;
};
struct JobStopped {
  std::string port;
};
struct JobAlarm {
  std::string port;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};
// The one event without a port: it carries only a key and its value.
struct MachineSettings {
  std::string key;
  json::Value value;
};

using MachineEventKind =
    std::variant<PortOpened, PortClosed, ControllerState, ControllerSettings, ControllerCapabilities, WorkflowState,
                 SenderStatusEvent, Alarm, Error, JobProgressEvent, JobPaused, JobCompleted, PieceCompleted,
                 JobStopped, JobAlarm, MachineSettings>;

// A default-constructed MachineEvent is not an empty one: it holds the first alternative, a
// PortOpened with no port text.
struct MachineEvent {
  MachineEventKind kind;
  // The event's name on the channel, such as "job.paused".
  std::string_view name() const;
  // Decodes one named event; the failure is its text.
  static json::Result<MachineEvent> decode(std::string_view name, const json::Value& payload);
};

}  // namespace driver::channel::events
