#pragma once
// The state of the one machine the server drives itself: the connected apps,
// the open connection and the requests waiting for the controller. The
// machine-service actor owns it and is its only caller; no method blocks or
// fails. Answers leave as queued socket events, controller requests over the
// link, and acknowledgements of app requests.
//
// The served job, its program loads, job requests and run records live in
// the job files of this folder (jobs.cpp, run_events.cpp).

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cnc-controller/dialect/grbl/variants.hpp"
#include "server/history/recorder.hpp"
#include "server/history/store.hpp"
#include "server/native/hub/jobs.hpp"
#include "server/native/hub/pieces.hpp"
#include "server/machine/autolevel/autolevel.hpp"
#include "server/machine/connection.hpp"
#include "server/machine/store.hpp"
#include "server/native/owners.hpp"
#include "server/native/resume.hpp"
#include "server/native/service/hub_port.hpp"
#include "server/native/timing.hpp"
#include "server/native/watch.hpp"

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

// The parts composed at start. Without stores (unit tests of the port
// side) job requests are refused.
struct Parts {
  machine::store::ConfigStore store;
  std::function<std::int64_t()> clock;
  std::shared_ptr<programs::ProgramStore> programs = {};
  job::Opened jobs = {};
  std::shared_ptr<history::HistoryStore> history = {};
  // The folder "job:create" of kind "watch" opens its files from.
  native::watch::WatchFolder watch = {};
  std::optional<JobEventSender> job_events = {};
  std::string machine_name = {};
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
  // The hub goes when the machine service ends, with the server: what it
  // held on disk stays for the next start.
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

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
                                                   std::move_only_function<void(service::LoadReply)> ack,
                                                   std::shared_ptr<job::work::Early> early) override;
  job_library::estimate::Limits machine_limits() const override;
  void job_request(const Client& client, const std::string& event, std::vector<json::Value> arguments,
                   Ack ack) override;
  void validated(service::WorkBox result) override;
  void prepared(service::WorkBox result) override;
  void stored(service::WorkBox result) override;
  void planned(service::WorkBox result) override;
  void located(service::WorkBox result) override;
  void estimated(std::uint64_t generation, service::WorkBox estimate) override;
  void machine_setting_saved(const json::Value& settings) override;
  void tool_settings_changed() override;
  void ports_listed(const std::string& socket_id, std::vector<service::PortInfo> ports) override;
  void controller(std::uint64_t connection, native::controller::Output output) override;
  std::optional<service::PortToOpen> take_to_open() override;
  bool hold_job() override;
  void reset_job(bool reset) override;
  void recorded() override;
  void shut_down() override;
  bool settled() const override;
  cnc_controller::toolchange::Config tool_change_config() const override;
  std::vector<Emit> take_emits() override;
  service::QueuedWork take_work() override;
  json::Value health() const override;
  std::optional<json::Value> health_if_changed() override;
  std::uint64_t served_generation() const override { return job_changes_; }
  std::optional<std::string> loaded_sha256() const override;
  service::Served served() const override;
  std::optional<std::string> open_port() const override;
  native::controller::Link* link() override;

  Snapshot machine_snapshot() const;
  // The snapshot of a controller that was never opened, what the hub reports
  // while no connection is open: made once, not at every look.
  const Snapshot& unopened_snapshot() const;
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
  // The loaded program's running time estimate.
  const timing::Timing& run_timing() const { return timing_; }

  // Job serving: what the resume plans, the routes and the fan-out read.
  const std::optional<ServedState>& served_job() const { return served_; }
  // The program the controller holds, with its name and expression context.
  struct LoadedProgram {
    std::string name;
    json::Value context;
    service::Pin pin;
  };
  const std::optional<LoadedProgram>& loaded_program() const { return loaded_; }
  // The piece the running line lies in and the run's piece count, once known
  // for a run of at least two pieces.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> current_piece() const;
  // Where the running job is, once its running line was located:
  // {"piece", "pieceCount", "sourceLine", "sourceLines"}.
  std::optional<json::Value> job_progress() const;
  // A receiver of the job events, for the fan-out; none without a broadcast.
  std::optional<rt::broadcast::Receiver<DriverEvent>> subscribe_job_events() const;

  // Job operations shared by every job path.
  std::pair<std::string, std::uint64_t> adopt_program(std::string name, programs::PinRef pin, json::Value context,
                                                      job::work::Analysed analysed,
                                                      std::optional<json::Value> source_origin,
                                                      job_library::schema::Recipe recipe,
                                                      std::optional<job_library::schema::Device> device);
  void keep_job();
  void sync_loaded_program();
  json::Value job_ref(programs::PinRef pin, std::uint64_t revision);
  std::optional<JobError> guard_job_change(std::string_view name) const;
  std::optional<JobError> check_requirements(const job_library::schema::Recipe& recipe,
                                             const job_library::schema::Analysis& analysis) const;
  std::pair<std::vector<job_library::schema::Warning>, std::string> check_against_machine(
      const ServedState& served, const std::string& checksum) const;
  void collect_maps();
  void queue_validation();
  job::RecipeInput job_context(const ServedState& served) const;
  void load_served(const Origin& origin, std::string name, service::Pin program, json::Value context,
                   PendingLoad pending);
  void end_run(EndRecord record);
  // True when the pin holds the job's current program.
  bool is_current_program(const ServedState& served, const service::Pin& pin) const;
  // Autolevel probing (hub/autolevel.cpp). Finished maps are handed to
  // `keep`, which stores them by their fingerprint and gives that name.
  using MapKeeper = std::function<support::Result<std::string>(const job_library::surface_map::SurfaceMap&)>;
  void keep_surface_maps(MapKeeper keep) { map_keeper_ = std::move(keep); }
  machine::autolevel::Autolevel& autolevel();
  // The surface map of the probing in force: only a complete probing of at
  // least three points makes one; none while a probing runs.
  std::optional<job_library::surface_map::SurfaceMap> probed_map() const;
  void autolevel_command(const std::string& name, const RequestOrigin& origin, const json::Value& parameters,
                         Ack& ack);
  // The answer to a probing request; false when it is not the session's.
  bool autolevel_probed(const cnc_controller::controller::event::ProbeReports& reports);
  void autolevel_state_reported();
  void autolevel_replay(const std::string& socket_id);
  void autolevel_link_ended();

 private:
  mutable std::optional<Snapshot> unopened_;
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

  // Job requests, one function each.
  void job_check(const Client& client, const json::Value& body, Ack ack);
  void job_start(const Client& client, const json::Value& body, Ack ack);
  void job_start_from(const Client& client, const json::Value& body, Ack ack);
  void job_resume_plan(const Client& client, const json::Value& body, Ack ack);
  void job_create(const Client& client, const json::Value& body, Ack ack);
  void job_update(const Client& client, const json::Value& body, Ack ack);
  void job_unload(const Client& client, const json::Value& body, Ack ack);
  std::expected<ServedState*, JobError> find_job(const json::Value& body);
  std::expected<std::string, JobError> check_product(const ServedState& served, const json::Value& body) const;
  void queue_store(StoreAsk ask, ProgramSourceFn source, std::shared_ptr<job::work::Early> early = nullptr);
  std::expected<PastJob, JobError> job_from_history(const std::string& id, const json::Value& pieces) const;
  void refuse_job(const Client& client, std::string_view name, JobError error, Ack& ack);
  void clear_tracking();

  // Run events.
  // True when the event was a run or program event, handled here.
  bool run_event(cnc_controller::controller::Event& event);
  void link_ended();
  void program_loaded(std::string name);
  void load_failed(const std::string& name, const std::string& error);
  void program_unloaded();
  void run_started();
  void track_line(const Snapshot& snapshot);
  void finish_record(bool machine_lost);
  // A run that the job still says is running when the hub is made ended
  // with the server that ran it: it is recorded as interrupted.
  void end_left_run();
  void publish(std::string name, json::Value payload);

  // Piece tracking (hub/pieces.cpp).
  void start_tracking();
  void follow_line(std::uint64_t line);
  void ask_location(std::uint64_t line);
  void next_lookup();
  // Publishes the end of each piece from `from` up to `to`, not included,
  // that was not told yet.
  void complete_pieces(std::uint32_t from, std::uint32_t to);
  // Ends the run's tracking; where an interrupted run stopped when that is
  // known already, else its stop line is looked up.
  std::optional<history::StoppedAt> stop_tracking(bool interrupted);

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
  // Everything the health tells, as plain values; the health is made from
  // them alone.
  struct HealthFacts {
    bool active = false;
    bool idle = true;
    bool held = false;
    std::optional<std::int64_t> last_manual_activity;
    // Of the active job only.
    std::string job_name;
    bool job_paused = false;
    std::uint64_t job_received = 0;
    std::uint64_t job_total = 0;
    std::optional<json::Value> job_pieces;
    bool operator==(const HealthFacts&) const = default;
  };
  HealthFacts health_facts() const;
  static json::Value health_of(const HealthFacts& facts);
  // The facts of the health last given by health_if_changed.
  std::optional<HealthFacts> told_health_;

  // What the controller's events left behind.
  std::uint8_t workflow_ = 0;
  bool single_block_ = false;
  bool status_poll_ = false;
  bool parser_poll_ = false;
  bool parser_seen_ = false;
  std::optional<json::Value> last_settings_;
  std::optional<json::Value> last_capabilities_;

  // Job serving.
  std::shared_ptr<programs::ProgramStore> programs_;
  std::shared_ptr<job::JobStore> jobs_;
  std::shared_ptr<history::HistoryStore> history_;
  native::watch::WatchFolder watch_;
  std::optional<JobEventSender> job_events_;
  std::string machine_name_;
  std::optional<ServedState> served_;
  std::uint64_t job_changes_ = 0;
  std::optional<LoadedProgram> loaded_;
  std::deque<PendingLoad> loads_;
  std::optional<Starting> starting_;
  std::uint64_t start_counter_ = 0;
  // Sends the start of the job's run once its product is in the controller.
  void send_start(const Origin& origin);
  // A start goes to the controller only once it answered the questions of
  // its greeting, so that they never land in the middle of the program; it
  // waits for them, and is refused when they are overdue or the port ends.
  struct WaitingStart {
    std::move_only_function<void()> go;
    std::move_only_function<void(JobError)> refuse;
  };
  std::vector<WaitingStart> waiting_starts_;
  void when_greeted(std::move_only_function<void()> go, std::move_only_function<void(JobError)> refuse);
  void greeting_settled(bool answered);
  // The job start: the controller is told to start, then the app is answered.
  void start_job(Origin origin, Ack ack, json::Value ref);
  std::optional<history::JobRecorder> recorder_;
  // Finished runs on their way into the history, and the job events and
  // served-job events that wait until they are in it.
  std::uint64_t saving_ = 0;
  std::vector<std::variant<Emit, DriverEvent>> held_back_;
  std::optional<EndRecord> pending_end_;
  bool run_ended_ = true;
  std::uint64_t tracking_generation_ = 0;
  PieceTracking pieces_;
  // Resume plans, and the preamble of the next run started from a plan.
  resume::Resumes resumes_;
  std::vector<std::string> next_preamble_;
  // The sender line where the last recorded run stopped, for `end_run`.
  std::optional<std::uint64_t> last_line_;
  service::QueuedWork work_;
  timing::Timing timing_;
  // Autolevel probing: the session and the request of the point in probe.
  std::unique_ptr<machine::autolevel::Autolevel> autolevel_;
  std::optional<std::uint64_t> autolevel_request_;
  MapKeeper map_keeper_;
  void autolevel_send_point(const RequestOrigin& origin, bool guarded);
};

}  // namespace native::hub
