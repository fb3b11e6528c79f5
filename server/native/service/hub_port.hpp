#pragma once
// What the machine-service actor asks of the hub it owns. The actor routes
// every input to exactly one of these calls and, after each input and each
// tick, flushes what the hub queued: blocking work, socket events, and the
// values it publishes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cnc-controller/toolchange.hpp"
#include "server/native/service/input.hpp"

namespace native::service {

// One queued socket event: to every socket when `recipients` is none.
struct Emit {
  std::string event;
  std::vector<json::Value> arguments;
  std::optional<std::vector<std::string>> recipients;
};

// A finished run as the history saved it.
struct SavedRecord {
  std::string id;
  std::string outcome;  // "Completed", "Stopped", "Alarm" or "Disconnected"
};

// Work for the blocking pool. Each job sends the one input it returns.
using Job = std::move_only_function<Input()>;
using HistorySave = std::move_only_function<support::Result<SavedRecord>()>;

// The hub's queues of blocking work, taken whole at each flush and started in
// this order.
struct QueuedWork {
  std::vector<HistorySave> history;
  std::vector<Job> plans;
  std::vector<Job> lookups;
  std::vector<Job> stores;
  std::vector<Job> validations;
  std::vector<Job> starts;
  std::optional<Job> estimate;
};

// A started connection as the hub keeps it.
struct OpenedConnection {
  std::unique_ptr<native::controller::Link> link;
  std::shared_ptr<native::controller::SharedSnapshot> snapshot;
  std::uint64_t id = 0;
};
// What an open came to: the connection, or the error text for the apps.
using OpenResult = std::variant<OpenedConnection, std::string>;

struct PortToOpen {
  std::string port;
  ConnectionOptions options;
};

class HubPort {
 public:
  virtual ~HubPort() = default;

  virtual void connect(const Client& client) = 0;
  virtual void disconnect(const std::string& socket_id) = 0;
  // A port and options to open, when the request is accepted.
  virtual std::optional<PortToOpen> open(std::optional<Client> requester, const std::string& port,
                                         const json::Value& options, Ack ack) = 0;
  virtual void opened(const std::string& port, const ConnectionOptions& options, OpenResult result) = 0;
  virtual void close(const Client& client, const std::string& port, Ack ack) = 0;
  virtual void forget(const Client& client, const std::string& port, Ack ack) = 0;
  virtual void command(const Client& client, const std::string& port, const std::string& name,
                       std::vector<json::Value> arguments, Ack ack) = 0;
  virtual void write(const Client& client, const std::string& port, const std::string& data, bool newline) = 0;
  // An immediate refusal, or none when the answer comes later through `ack`.
  virtual std::optional<LoadRefusal> load_program(const std::string& port, const std::string& name,
                                                  std::optional<Uploader> device, json::Value extra,
                                                  Pin program, std::move_only_function<void(LoadReply)> ack,
                                                  std::shared_ptr<job::work::Early> early) = 0;
  virtual job_library::estimate::Limits machine_limits() const = 0;
  virtual void job_request(const Client& client, const std::string& event, std::vector<json::Value> arguments,
                           Ack ack) = 0;
  virtual void validated(WorkBox result) = 0;
  virtual void prepared(WorkBox result) = 0;
  virtual void stored(WorkBox result) = 0;
  virtual void planned(WorkBox result) = 0;
  virtual void located(WorkBox result) = 0;
  virtual void estimated(std::uint64_t generation, WorkBox estimate) = 0;
  virtual void machine_setting_saved(const json::Value& settings) = 0;
  virtual void tool_settings_changed() = 0;
  virtual void ports_listed(const std::string& socket_id, std::vector<PortInfo> ports) = 0;
  virtual void controller(std::uint64_t connection, native::controller::Output output) = 0;
  // A reopen asked for while the old connection was still open.
  virtual std::optional<PortToOpen> take_to_open() = 0;
  virtual bool hold_job() = 0;
  virtual void reset_job(bool reset) = 0;
  // One of the history saves the hub queued is over, saved or not.
  virtual void recorded() = 0;
  // The server stops: a program that runs is held first, then the open
  // connection ends once what was sent before is written. Its end comes
  // back as a controller output and ends the run as a lost connection does.
  virtual void shut_down() = 0;
  // No connection is open and no finished run is on its way into the
  // history: nothing is left that a stop must wait for.
  virtual bool settled() const = 0;

  // The controller configuration for a new connection's manual tool change.
  virtual cnc_controller::toolchange::Config tool_change_config() const = 0;

  virtual std::vector<Emit> take_emits() = 0;
  virtual QueuedWork take_work() = 0;
  virtual json::Value health() const = 0;
  // The health when it may differ from what the last call gave, else
  // nothing; asked after every input. A hub that cannot tell gives it every
  // time.
  virtual std::optional<json::Value> health_if_changed() { return health(); }
  // Counts every change of the served job.
  virtual std::uint64_t served_generation() const = 0;
  virtual std::optional<std::string> loaded_sha256() const = 0;
  virtual Served served() const = 0;
  // The port of the open connection, if any.
  virtual std::optional<std::string> open_port() const = 0;
  // The open connection's link, to close it at shutdown.
  virtual native::controller::Link* link() = 0;
};

}  // namespace native::service
