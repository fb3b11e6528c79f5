#pragma once
// Everything the machine-service actor receives, and the handle that sends it.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cnc-controller/transport/serial.hpp"
#include "cnc-controller/transport/transport.hpp"
#include "job-library/estimate/estimate.hpp"
#include "json/value.hpp"
#include "server/machine/store.hpp"
#include "server/native/controller.hpp"
#include "server/native/hub/client.hpp"
#include "server/native/service/served.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/oneshot.hpp"

namespace job::work {
struct Early;
}

namespace native::service {

using hub::Client;
using machine::connection::ConnectionOptions;
using cnc_controller::transport::serial::PortInfo;

// One event for several sockets. The sockets that write it in a form of
// their own make that form once, with the first of them, and keep it here for
// the others, which then share it (whatever type the form has).
struct SharedEvent {
  std::string event;
  std::vector<json::Value> arguments;
  mutable std::any encoded;
};

// An app socket as the actor needs it.
class Sockets {
 public:
  virtual ~Sockets() = default;
  // Sends one named event with its arguments; failures are the socket's to log.
  virtual void emit(std::string_view event, std::vector<json::Value> arguments) = 0;
  // Sends an event that goes to other sockets too.
  virtual void emit_shared(const SharedEvent& shared) { emit(shared.event, shared.arguments); }
  // Drops the socket (a revoked device); its disconnection comes back as an input.
  virtual void disconnect() = 0;
};

// A socket event's acknowledgement: called at most once; may be absent.
using Ack = std::move_only_function<void(std::vector<json::Value>)>;

// The result of a blocking request of job serving, storage or estimating;
// each kind is defined by the subsystem that asks for it.
class WorkResult {
 public:
  virtual ~WorkResult() = default;
};
using WorkBox = std::unique_ptr<WorkResult>;

// What the upload route is answered: the JSON value, or a status and message.
struct LoadRefusal {
  unsigned status = 0;
  std::string message;
};
using LoadReply = std::expected<json::Value, LoadRefusal>;

struct Uploader {
  std::string device_id;
  std::string device_name;
};

using TransportResult =
    cnc_controller::transport::IoResult<std::unique_ptr<cnc_controller::transport::Transport>>;
using PortsResult = cnc_controller::transport::IoResult<std::vector<PortInfo>>;

namespace input {
struct Connected {
  Client client;
  std::shared_ptr<Sockets> socket;
};
struct Disconnected {
  std::string socket_id;
};
struct List {
  std::string socket_id;
};
struct Open {
  std::string port;
  std::optional<Client> requester;
  json::Value options;  // an object, or null
  Ack ack;
};
struct Close {
  Client client;
  std::string port;
  Ack ack;
};
struct Forget {
  Client client;
  std::string port;
  Ack ack;
};
struct Command {
  Client client;
  std::string port;
  std::string name;
  std::vector<json::Value> arguments;
  Ack ack;
};
struct Write {
  Client client;
  std::string port;
  std::string data;
  bool newline = false;
};
struct LoadProgram {
  std::string port;
  std::string name;
  std::optional<Uploader> device;
  json::Value extra;
  Pin program;
  rt::oneshot::Sender<LoadReply> reply;
  // The program's analysis made while it arrived, if any.
  std::shared_ptr<job::work::Early> early;
};
struct JobRequest {
  Client client;
  std::string event;
  std::vector<json::Value> arguments;
  Ack ack;
};
struct Validated {
  WorkBox result;
};
struct Prepared {
  WorkBox result;
};
struct Stored {
  WorkBox result;
};
struct MachineSettingSaved {
  json::Value settings;
};
struct ToolSettingsChanged {};
struct JobEvent {
  json::Value event;
};
struct PairingChanged {};
struct Opened {
  std::string port;
  ConnectionOptions options;
  TransportResult result;
};
struct PortsListed {
  std::string socket_id;
  PortsResult result;
};
struct Controller {
  std::uint64_t connection = 0;
  native::controller::Output output;
};
struct Estimated {
  std::uint64_t generation = 0;
  WorkBox estimate;  // null: no estimate
};
struct Planned {
  WorkBox result;
};
struct Located {
  WorkBox result;
};
struct HoldJob {
  rt::oneshot::Sender<bool> reply;
};
// The machine limits an estimate made now is made for.
struct MachineLimits {
  rt::oneshot::Sender<job_library::estimate::Limits> reply;
};
struct ResetJob {
  bool reset = false;
  rt::oneshot::Sender<bool> done;
};
// A finished run's save in the history is over, saved or not.
struct Recorded {};
}  // namespace input

using Input = std::variant<input::Connected, input::Disconnected, input::List, input::Open, input::Close,
                           input::Forget, input::Command, input::Write, input::LoadProgram, input::JobRequest,
                           input::Validated, input::Prepared, input::Stored, input::MachineSettingSaved,
                           input::ToolSettingsChanged, input::JobEvent, input::PairingChanged, input::Opened,
                           input::PortsListed, input::Controller, input::Estimated, input::Planned,
                           input::Located, input::HoldJob, input::ResetJob, input::Recorded,
                           input::MachineLimits>;

// The cloneable handle every other part of the server reaches the machine
// through.
class Machine {
 public:
  explicit Machine(rt::mpsc::UnboundedSender<Input> sender) : sender_(std::move(sender)) {}
  // Never blocks. Once the actor has ended the input is dropped (logged at
  // debug level).
  void send(Input input) const;
  // Sends them in order with one wake of the actor; they are moved from.
  void send_all(std::span<Input> inputs) const;

 private:
  mutable rt::mpsc::UnboundedSender<Input> sender_;
};

}  // namespace native::service
