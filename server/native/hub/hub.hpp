#pragma once
// The state of the one machine the server drives itself: the connected apps,
// the open connection and the requests waiting for the controller. The
// machine-service actor owns it and is its only caller; no method blocks or
// fails. Answers leave as queued socket events, controller requests over the
// link, and acknowledgements of app requests.
//
// Job serving (program loads, job requests, run records) is not held here
// yet: its inputs are answered with a refusal that says so.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cnc-controller/dialect/grbl/variants.hpp"
#include "server/machine/autolevel/autolevel.hpp"
#include "server/machine/connection.hpp"
#include "server/machine/store.hpp"
#include "server/native/owners.hpp"
#include "server/native/service/hub_port.hpp"

namespace native::hub {

using service::Ack;
using service::ConnectionOptions;
using service::Emit;
using Snapshot = native::controller::Snapshot;

// The reply part of every controller request the hub sends; it comes back
// when the controller thread's guard refuses the request.
struct RequestOrigin {
  std::string name;
  std::vector<std::uint64_t> ids;
  std::optional<std::string> socket;
};

// A controller request awaiting the controller's answer.
struct Pending {
  enum class Kind : std::uint8_t { plain, with_status, with_reports };
  Kind kind = Kind::plain;
  Ack ack;
};

// The parts composed at start.
struct Parts {
  machine::store::ConfigStore store;
  std::function<std::int64_t()> clock;
};

// The text of an app's value: null is empty, a string its content, anything
// else its compact JSON.
std::string value_text(const json::Value& value);
// A string gives itself, an array its string elements; anything else none.
std::vector<std::string> value_lines(const json::Value& value);
bool is_inches(const json::Value& value);
// A text of exactly one character from U+0080 to U+00FF is that byte; any
// other text its UTF-8.
std::string bytes_of(const std::string& text);
// False when the text begins with "error:" or "ALARM:".
bool lacks_prefix(std::string_view text);
std::optional<json::Value> firmware_json(const cnc_controller::dialect::grbl::variants::Identity& identity);
// The controller's tool-change configuration from the tool-change settings
// and the machine settings.
cnc_controller::toolchange::Config tool_change_settings(const json::Value& machine_settings,
                                                        const json::Value& tool);
// The probing intent of a "probe:axis" argument.
cnc_controller::dialect::intent::Probe probe_arguments(const json::Value& value);

class Hub final : public service::HubPort {
 public:
  explicit Hub(Parts parts);

  void emit(std::optional<std::vector<std::string>> recipients, std::string event,
            std::vector<json::Value> arguments);
  void emit_to(const std::string& socket_id, std::string event, std::vector<json::Value> arguments);
  void emit_to_members(std::string event, std::vector<json::Value> arguments);

  // HubPort.
  void connect(const Client& client) override;
  void disconnect(const std::string& socket_id) override;
  std::optional<service::PortToOpen> open(std::optional<Client> requester, const std::string& port,
                                          const json::Value& options, Ack ack) override;
  void opened(const std::string& port, const ConnectionOptions& options, service::OpenResult result) override;
  void close(const Client& client, const std::string& port, Ack ack) override;
  void forget(const Client& client, const std::string& port, Ack ack) override;
  void command(const Client& client, const std::string& port, const std::string& name,
               std::vector<json::Value> arguments, Ack ack) override;
  void write(const Client& client, const std::string& port, const std::string& data, bool newline) override;
  std::optional<service::LoadRefusal> load_program(const std::string& port, const std::string& name,
                                                   std::optional<service::Uploader> device, json::Value extra,
                                                   service::Pin program,
                                                   std::move_only_function<void(service::LoadReply)> ack) override;
  void job_request(const Client& client, const std::string& event, std::vector<json::Value> arguments,
                   Ack ack) override;
  void validated(service::WorkBox) override {}
  void prepared(service::WorkBox) override {}
  void stored(service::WorkBox) override {}
  void planned(service::WorkBox) override {}
  void located(service::WorkBox) override {}
  void estimated(std::uint64_t, service::WorkBox) override {}
  void machine_setting_saved(const json::Value& settings) override;
  void tool_settings_changed() override;
  void ports_listed(const std::string& socket_id, std::vector<service::PortInfo> ports) override;
  void controller(std::uint64_t connection, native::controller::Output output) override;
  std::optional<service::PortToOpen> take_to_open() override;
  bool hold_job() override;
  void reset_job(bool reset) override;
  cnc_controller::toolchange::Config tool_change_config() const override;
  std::vector<Emit> take_emits() override;
  service::QueuedWork take_work() override { return {}; }
  json::Value health() const override;
  std::uint64_t served_generation() const override { return 0; }
  std::optional<std::string> loaded_sha256() const override { return std::nullopt; }
  service::Served served() const override { return {}; }
  std::optional<std::string> open_port() const override;
  native::controller::Link* link() override;

  Snapshot machine_snapshot() const;
  void replay(const std::string& socket_id);
  void to_controller(native::controller::Guard guard, std::vector<native::controller::Command> commands,
                     RequestOrigin origin);
  bool port_is_open(const std::string& port, std::string_view name) const;
  void journal(const std::optional<Client>& requester, std::string_view name,
               const std::optional<std::string>& refusal) const;
  void reject(const std::optional<Client>& requester, const std::string& port, std::string_view name,
              const std::string& reason, Ack ack);
  void send_intent(const RequestOrigin& origin, std::vector<native::controller::Command> commands);
  void send_dialect_intent(const RequestOrigin& origin, cnc_controller::dialect::Intent intent);
  json::Value sender_status_payload(const cnc_controller::sender::SenderReport& status) const;
  const std::set<std::string>& members() const { return members_; }
  std::uint64_t request_counter() const { return request_counter_; }
  const owners::ManualOutputs& manual_outputs() const { return manual_outputs_; }

  // Autolevel probing (hub/autolevel.cpp). Finished maps are handed to
  // `keep`, which stores them by their fingerprint and gives that name.
  using MapKeeper = std::function<support::Result<std::string>(const job_library::surface_map::SurfaceMap&)>;
  void keep_surface_maps(MapKeeper keep) { map_keeper_ = std::move(keep); }
  machine::autolevel::Autolevel& autolevel();
  void autolevel_command(const std::string& name, const RequestOrigin& origin, const json::Value& parameters,
                         Ack& ack);
  // The answer to a probing request; false when it is not the session's.
  bool autolevel_probed(const cnc_controller::controller::event::ProbeReports& reports);
  void autolevel_state_reported();
  void autolevel_replay(const std::string& socket_id);
  void autolevel_link_ended();

 private:
  struct Waiter {
    std::optional<Client> client;
    Ack ack;
  };
  struct Opening {
    std::string port;
    std::vector<Waiter> waiters;
    std::vector<Ack> callbacks;
  };
  struct Reopen {
    std::string port;
    std::vector<Waiter> waiters;
    ConnectionOptions options;
  };
  struct LinkState {
    std::string port;
    ConnectionOptions options;
    std::vector<Ack> close_waiters;
    cnc_controller::dialect::grbl::variants::Identity identity;
    bool build_info_asked = false;
    std::unique_ptr<native::controller::Link> link;
    std::shared_ptr<native::controller::SharedSnapshot> snapshot;
    std::uint64_t id = 0;
  };

  std::uint64_t next_request_id() { return ++request_counter_; }
  void request_with_ack(const RequestOrigin& origin, Ack ack, Pending::Kind kind,
                        const std::function<native::controller::Command(std::uint64_t)>& build);
  void controller_event(cnc_controller::controller::Event event);
  void received(const std::string& line, const cnc_controller::dialect::Response& response);
  void closed(const std::optional<cnc_controller::transport::IoError>& error);
  void refused(const native::controller::Reply& reply, native::guard::Refusal code);

  machine::store::ConfigStore store_;
  machine::connection::MachineConnection connection_;
  std::function<std::int64_t()> clock_;

  std::map<std::string, Client> clients_;
  std::set<std::string> members_;
  std::vector<Emit> emits_;
  std::optional<LinkState> link_;
  std::optional<Opening> opening_;
  std::optional<Reopen> reopen_;
  std::optional<service::PortToOpen> to_open_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t request_counter_ = 0;
  owners::ManualOutputs manual_outputs_;
  std::optional<std::int64_t> last_manual_activity_;

  // What the controller's events left behind.
  std::uint8_t workflow_ = 0;
  bool single_block_ = false;
  bool status_poll_ = false;
  bool parser_poll_ = false;
  bool parser_seen_ = false;
  std::optional<json::Value> last_settings_;
  std::optional<json::Value> last_capabilities_;

  // Autolevel probing: the session and the request of the point in probe.
  std::unique_ptr<machine::autolevel::Autolevel> autolevel_;
  std::optional<std::uint64_t> autolevel_request_;
  MapKeeper map_keeper_;
  void autolevel_send_point(const RequestOrigin& origin, bool guarded);
};

}  // namespace native::hub
