#pragma once
// The model of one connected Grbl-family controller. It does no input or
// output of its own: it is handed commands, reply lines and the passing of
// time (every call takes now_ms of the caller's monotonic clock), and it
// queues the bytes for the port and the events for the machine service.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cnc-controller/boxed.hpp"
#include "cnc-controller/dialect/grbl/grbl.hpp"
#include "cnc-controller/dialect/grbl/intent.hpp"
#include "cnc-controller/dialect/grbl/response.hpp"
#include "cnc-controller/dialect/grbl/variants.hpp"
#include "cnc-controller/flow.hpp"
#include "cnc-controller/hold.hpp"
#include "cnc-controller/machine_state.hpp"
#include "cnc-controller/program.hpp"
#include "cnc-controller/sender.hpp"
#include "cnc-controller/settings.hpp"
#include "cnc-controller/toolchange.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/value.hpp"

namespace cnc_controller::controller {

using cnc_gcode::expression::Object;
using cnc_gcode::expression::Value;
using RequestId = std::optional<std::uint64_t>;

// Why lines in flight were dropped and a run ended: the controller's banner
// came again, so it restarted and threw away its buffer and its planner.
inline constexpr std::string_view kControllerRestarted = "The controller restarted.";

// How long after the connection opened the controller may take to answer
// the questions of its greeting before a start is refused.
inline constexpr std::int64_t kGreetingBoundMs = 10000;

enum class Workflow : std::uint8_t { Idle = 0, Running = 1, Paused = 2 };
enum class Origin : std::uint8_t { Client = 0, Feeder = 1, Sender = 2, Poll = 3 };

struct ProbeReport {
  double x = 0, y = 0, z = 0;  // NaN when absent
  bool success = false;
};

// A line written to the controller and not yet answered. The controller
// answers the lines it reads in the order they came, each with one "ok" or
// "error:", whoever wrote them; every written line takes its place here.
struct Unanswered {
  Origin origin = Origin::Client;
  std::string line;             // as written, without its line feed
  std::size_t bytes = 0;        // what it takes of the receive buffer
  bool current_run = false;     // a program line of the run in progress
  bool parser_query = false;    // a "$G": its answer ends the parser report
  Requester requester;          // a feeder line: who waits for the answer
  bool stops_on_error = false;  // a feeder line whose refusal stops its batch
  std::uint64_t context = 0;    // a feeder line: its batch
  bool greeting = false;        // asked by the controller when it first answered
};

struct ProbingRun {
  RequestId request;
  std::vector<ProbeReport> reports;
};

namespace command {
struct Load {
  std::string name;
  Object context;
  std::shared_ptr<const program::ProgramSource> source;
};
struct Unload {};
struct Start {};
struct Stop {
  bool force = false;
};
struct Pause {};
struct Resume {};
struct StartFrom {
  RequestId request;
  std::uint64_t line = 0;
  std::vector<std::string> preamble;
};
struct SingleBlock {
  bool enabled = false;
};
struct FeedHold {};
struct CycleStart {};
struct StatusQuery {};
struct Reset {};
struct ResetAndUnlock {};
struct Realtime {
  std::uint8_t kind = 0;
  std::uint8_t index = 0;
};
struct Lines {
  RequestId request;
  std::vector<std::string> lines;
};
struct Macro {
  std::string content;
  Object variables;
};
struct ToolChange {};
struct FeederResume {};
struct FeederStop {};
struct Intent {
  RequestId request;
  dialect::Intent intent;
};
struct Probe {
  RequestId request;
  std::vector<std::string> lines;
};
struct JogStart {
  std::vector<dialect::AxisAmount> moves;
  double feed = 0;
  bool inches = false;
};
struct JogCancel {};
struct LaserTest {
  double power = 0;     // percent
  double duration = 0;  // milliseconds
  double max_spindle = 0;
};
struct LaserTestOff {};
struct SpindleOn {
  double speed = 0;
};
struct SpindleOff {};
struct Write {
  std::string bytes;
};
struct WriteSettings {
  RequestId request;
  normalized::SettingChanges changes;
};
struct WriteRawSettings {
  RequestId request;
  std::vector<std::pair<std::string, std::string>> pairs;
};
struct ReadSettings {};
struct SetLaserMode {
  RequestId request;
  bool enabled = false;
};
struct ToolChangeConfig {
  toolchange::Config config;
};
}  // namespace command

using Command = std::variant<
    command::Load, command::Unload, command::Start, command::Stop, command::Pause, command::Resume,
    command::StartFrom, command::SingleBlock, command::FeedHold, command::CycleStart,
    command::StatusQuery, command::Reset, command::ResetAndUnlock, command::Realtime,
    command::Lines, command::Macro, command::ToolChange, command::FeederResume,
    command::FeederStop, command::Intent, command::Probe, command::JogStart, command::JogCancel,
    command::LaserTest, command::LaserTestOff, command::SpindleOn, command::SpindleOff,
    command::Write, command::WriteSettings, command::WriteRawSettings, command::ReadSettings,
    command::SetLaserMode, command::ToolChangeConfig>;

namespace event {
struct Written {
  Origin origin = Origin::Client;
  std::string bytes;
};
struct Received {
  std::string line;
  Boxed<dialect::Response> response;
};
struct Greeted {};
struct WorkflowChanged {
  Workflow workflow = Workflow::Idle;
};
struct Paused {
  std::optional<HoldReason> reason;
};
struct ProgramPause {
  HoldReason reason;
};
struct RunProgress {
  std::optional<std::string> hold_reason;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t remaining = 0;
  bool paused = false;
  bool laser = false;
};
struct SenderChanged {
  Boxed<sender::SenderReport> report;
};
struct FeederChanged {
  Boxed<sender::FeederReport> report;
};
struct ProgramLoaded {
  std::uint64_t total = 0;
  std::string name;
};
struct LoadFailed {
  std::string name;
  std::string error;
};
struct ProgramUnloaded {};
struct SingleBlock {
  bool enabled = false;
};
struct HomingState {
  bool active = false;
  bool homed = false;
};
struct ProbeReports {
  std::optional<std::string> error;
  RequestId request;
  std::vector<ProbeReport> reports;
};
struct Notice {
  std::string name;
};
struct ProgramFinished {
  std::string name;
};
struct ProgramStopped {
  // Why the controller itself ended the run (a failed tool change); absent
  // when a command or the program's end did.
  std::optional<std::string> reason;
};
struct RunAlarm {
  std::optional<std::uint32_t> code;
  std::string text;
};
struct ErrorReport {
  std::uint8_t reason = 0;
  std::optional<std::uint32_t> code;
  std::string message;
};
struct AlarmReport {
  std::uint8_t reason = 0;
  std::optional<std::uint32_t> code;
  std::string message;
};
struct RequestSettled {
  std::uint64_t id = 0;
  std::optional<std::string> error;
};
struct MachineChanged {
  Boxed<state::Status> status;
  Boxed<dialect::ParserState> parser;
};
struct SettingsChanged {
  Boxed<state::Settings> settings;
  Boxed<normalized::Capabilities> capabilities;
};
struct IntentRefused {
  dialect::Refusal refusal;
};
// A resource bound of the expression language refused an expression or an
// assignment of a program or feeder line: the line went on unexpanded (or the
// assignment was dropped), and the user should be told why.
struct ExpressionRefused {
  bool from_feeder = false;
  std::string line;  // the trimmed line, cut to its first 80 bytes
  cnc_gcode::expression::limits::Bound bound{};
};
// The controller stopped answering: the second status poll in a row went
// unanswered while lines wait for their answers. Told once until it answers.
struct NotAnswering {};
// The questions asked when the controller first answered (its settings, and
// what it is when it did not say) are answered: a run may start.
struct GreetingAnswered {};
// They were not answered within the bound after the connection opened.
struct GreetingOverdue {};
}  // namespace event

using Event = std::variant<
    event::Written, event::Received, event::Greeted, event::WorkflowChanged, event::Paused,
    event::ProgramPause, event::RunProgress, event::SenderChanged, event::FeederChanged,
    event::ProgramLoaded, event::LoadFailed, event::ProgramUnloaded, event::SingleBlock,
    event::HomingState, event::ProbeReports, event::Notice, event::ProgramFinished,
    event::ProgramStopped, event::RunAlarm, event::ErrorReport, event::AlarmReport,
    event::RequestSettled, event::MachineChanged, event::SettingsChanged, event::IntentRefused,
    event::ExpressionRefused, event::NotAnswering, event::GreetingAnswered, event::GreetingOverdue>;

class Controller {
 public:
  explicit Controller(toolchange::Config tool_change = toolchange::policy::Pause{});

  void command(Command command, std::int64_t now_ms);
  void receive_line(std::string_view line, std::int64_t now_ms);
  void tick(std::int64_t now_ms);

  // The run lifecycle.
  void end_run(std::optional<std::string> reason = std::nullopt);
  void pause(std::optional<HoldReason> reason);
  // Cycle start and, while paused, the run goes on.
  void resume(std::int64_t now_ms);
  void announce_run();
  void soft_reset();
  void greet();
  void settle_pending(std::optional<std::string> error);
  void end_probing(std::optional<std::string> error);
  // Empties the feeder. A probing run whose last line was still waiting in
  // it would never be answered: it ends here as stopped.
  void drop_feeder();
  void perform_intent(const dialect::Intent& intent, RequestId request);
  void start_probing(const std::vector<std::string>& lines, RequestId request);
  void apply_settings(std::expected<std::vector<std::string>, normalized::SettingsError> result,
                      RequestId request);
  void reply(RequestId request, std::optional<std::string> error);
  void program_pause(bool from_feeder, HoldReason reason);
  std::uint64_t planner_depth() const;

  // Lines from the sender and the feeder.
  void feed(const std::vector<std::string>& texts, Requester requester, Object variables);
  void pump_feeder();
  void pump_sender(std::int64_t now_ms);
  void run_tool_change();

  // What goes on the port.
  void write_line(std::string_view bytes, Origin origin);
  void write_client_line(std::string_view bytes);
  void write_text(std::string_view text);
  void write_lines(const std::vector<std::string>& texts);
  // An app's own bytes: a single realtime byte goes out at once; anything
  // else waits its turn for room in the receive buffer, line by line.
  void write_raw(std::string_view bytes);
  void pump_raw();
  void realtime(std::uint8_t kind, std::uint8_t index);

  std::string expand_line(std::string_view line, bool from_feeder, Object& variables);
  void expression_context(Object& variables) const;

  // Taken by the controller thread after each call.
  std::deque<Event> take_events() { return std::exchange(events, {}); }
  std::deque<std::string> take_output() { return std::exchange(output, {}); }

  // Machine model.
  state::MachineState state;
  dialect::grbl::variants::Family identity = dialect::grbl::variants::Family::Grbl;
  homing::HomingTracker homing;
  double max_planner_blocks = 0;

  // Run.
  Workflow workflow = Workflow::Idle;
  bool single_block = false;
  bool laser_test_timed = false;
  sender::Sender sender;
  sender::Feeder feeder;
  std::unique_ptr<flow::FlowControl> flow;
  toolchange::Config tool_change;
  std::optional<ProbingRun> probing;

  // Connection.
  bool open = false;
  bool answered = false;
  bool settings_requested = false;
  // What the controller said of itself on this connection, and whether the
  // questions of the greeting are answered (or overdue since `greeting_since`).
  dialect::grbl::variants::Identity heard;
  bool greeting_answered = false;
  bool greeting_overdue = false;
  std::optional<std::int64_t> greeting_since;

  // Polls.
  std::optional<std::int64_t> status_poll_at;
  bool status_poll_outstanding = false;
  bool client_status_asked = false;
  std::optional<std::int64_t> parser_poll_at;
  bool parser_poll_outstanding = false;
  bool parser_ok_pending = false;
  bool client_parser_asked = false;
  std::optional<std::int64_t> parser_poll_checked_at;
  std::optional<std::int64_t> first_poll_deadline;
  // Status polls in a row that went unanswered, and whether the apps were
  // told that the controller is not answering.
  std::uint32_t polls_unanswered = 0;
  bool not_answering_told = false;

  // A program pause (M0, M1) is told when the sender writes its line; the
  // machine holds there only once it has worked off the moves before it,
  // and a cycle start before that is lost. A resume asked for in that gap
  // waits for the hold.
  bool resume_due = false;
  // The machine reported its hold since the run paused.
  bool held_since_pause = false;

  // Timers.
  std::optional<std::int64_t> stop_deadline;
  std::optional<std::int64_t> jog_cancel_deadline;
  std::optional<std::int64_t> unlock_deadline;
  std::int64_t next_tick = 0;
  std::optional<std::int64_t> program_done_at;

  // What the tick last published.
  std::vector<std::string> last_wpos;
  std::optional<sender::FeederReport> last_feeder;
  std::optional<sender::SenderReport> last_sender;
  std::optional<std::pair<std::string, state::Settings>> last_settings;
  std::optional<std::pair<state::Status, dialect::ParserState>> last_machine;

  // Queues and buffers.
  std::deque<Event> events;
  std::deque<std::string> output;
  std::string rx_buffer;
  std::optional<std::string> pending_message;
  Object globals;
  std::uint64_t context_counter = 0;
  std::vector<std::pair<std::uint64_t, Object>> contexts;
  Requester last_requester;
  // The last feeder line written stops its batch when refused.
  bool last_stops_on_error = false;
  std::uint64_t last_context = 0;
  // A feeder line asked for a manual tool change; its sequence follows the line.
  bool feeder_tool_change_due = false;
  // Every line written and not yet answered, oldest first; the flow control
  // counts the same lines.
  std::deque<Unanswered> unanswered;
  // Bytes of a line written without its line feed yet (a raw write).
  std::size_t partial_bytes = 0;
  std::string partial_line;
  // Raw bytes of the apps not written yet for want of room; they go before
  // any program or feeder line that comes after them.
  std::string raw_waiting;

 private:
  void execute(Command& command, std::int64_t now_ms);
  void expression_refused(std::string_view line, bool from_feeder,
                          std::optional<cnc_gcode::expression::limits::Bound> bound);
  void on_ok(std::int64_t now_ms);
  void on_error(const dialect::reply::Error& error, std::int64_t now_ms);
  void answer(std::optional<std::string> error, std::int64_t now_ms);
  void note_written_lines(std::string_view bytes, Origin origin);
  void status_poll_unanswered();
  void greeting_settled();
  void forget_program_lines();
  // Lines written that the controller will never answer: it restarted (and
  // lost its buffers with them), or an alarm threw them away. Whoever waits
  // for one is answered with `why`.
  void forget_unanswered(const std::string& why, bool restarted);
  bool fits(std::size_t bytes) const;
  void feed_items(std::vector<sender::FeederItem> items, Object variables);
  dialect::ParserState parser_state() const;
  bool moving_word() const;
  // The run is paused for a program pause that the machine has not reached.
  bool hold_ahead() const;
};

// The parser state as the controller reports it from its modal state.
dialect::ParserState parser_state_of(const state::MachineState& state);

}  // namespace cnc_controller::controller
