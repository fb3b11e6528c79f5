/*
 * Turns application commands, the controller's reply lines and the passing of time into queued
 * events and port writes for one Grbl connection. Every written line takes a place in
 * `unanswered`; each "ok" or "error:" pops the oldest entry, and the origin stored there decides
 * whether the run, the feeder or the greeting moves on. Program lines flow through the sender and
 * single commands mostly through the feeder, and both are pumped again when an answer frees room.
 * `workflow` ties the parts together: commands, alarms, restarts and refused lines change it
 * through start, pause, resume and end_run. The caller has to keep calling tick, since delayed
 * resets, polling, change events and the detection of a finished program depend on it.
 */
#include "cnc-controller/controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cnc-controller/dialect/grbl/codes.hpp"
#include "cnc-controller/dialect/grbl/parser.hpp"
#include "cnc-controller/dialect/grbl/setting_numbers.hpp"
#include "cnc-controller/text.hpp"
#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/white_space.hpp"

namespace cnc_controller::controller {

namespace {

// Merges one lambda per variant alternative into a single callable for std::visit. There is no
// catch-all overload, so a new alternative without its own handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Shared by every Controller, so what is learned about one machine is kept in that Controller's
// `identity` and `state` and handed in with each call.
const dialect::Grbl kGrbl;

// Casting a double outside the target's range is undefined behaviour, so both ends are clamped
// before the cast. Fractions are cut off: 3.9 becomes 3.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends as
  // 0.
  if (!(v > 0)) return 0;
  // As a double this literal rounds up to 2^64, the first value that no longer fits, so >= is
  // needed rather than >.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::size_t saturating_size(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// A number that the apps never see as NaN or minus zero.
double plain(double v) { return (std::isnan(v) || v == 0) ? 0 : v; }

// A spindle speed word: negative speeds and NaN as 0.
std::string spindle_number(double v) {
  // NaN has to become 0 before the sign test, because NaN < 0 is false and would otherwise reach
  // the S word.
  double s = plain(v);
  return cnc_gcode::js::number_to_string(s < 0 ? 0 : s);
}

}  // namespace

// Copies only the four parts that make up the parser state, so tick can compare the result with
// the one it last published.
dialect::ParserState parser_state_of(const state::MachineState& state) {
  dialect::ParserState p;
  p.modal = state.modal;
  p.tool = state.tool;
  p.feed = state.feed;
  p.speed = state.speed;
  return p;
}

// Starts with character counting: the bytes of lines in flight are weighed against the
// controller's receive buffer. The buffer size is corrected later from status reports and the
// options line.
Controller::Controller(toolchange::Config config)
    : flow(std::make_unique<flow::CharacterCounting>()), tool_change(std::move(config)) {}

dialect::ParserState Controller::parser_state() const { return parser_state_of(state); }

// Tests the state word of the latest status report, so the answer is as old as that report. "Hold"
// counts as moving because a motion is still suspended there. Reading and writing settings are
// barred on this test.
bool Controller::moving_word() const {
  const std::string& w = state.status.state;
  return w == "Hold" || w == "Home" || w == "Run" || w == "Jog";
}

// ---- Commands ----------------------------------------------------------

void Controller::command(Command cmd, std::int64_t now_ms) { execute(cmd, now_ms); }

// Takes the command by reference so that handlers can move its payload out; command() owns the
// copy that is emptied this way.
void Controller::execute(Command& cmd, std::int64_t now) {
  auto notice = [this](std::string_view name) { events.emplace_back(event::Notice{std::string(name)}); };
  auto request_of = [](RequestId id) -> Requester {
    if (id) return requester::Request{*id};
    return requester::None{};
  };
  std::visit(
      Overloaded{
          [&](command::Load& c) {
            // A failed load also drops the program that was there before: the run ends and the
            // sender is unloaded, so no older program stays startable under the new name.
            auto error = sender.load(c.name, c.source);
            if (error) {
              end_run();
              sender.unload();
              forget_program_lines();
              events.emplace_back(event::LoadFailed{c.name, error->chain()});
              return;
            }
            sender.variables = std::move(c.context);
            forget_program_lines();
            events.emplace_back(event::ProgramLoaded{sender.total, c.name});
            notice("gcode:load");
            end_run();
            single_block = false;
            events.emplace_back(event::SingleBlock{false});
          },
          [&](command::Unload&) {
            // Ends the run while the program is still loaded, because end_run rewinds only a
            // loaded program.
            end_run();
            sender.unload();
            forget_program_lines();
            events.emplace_back(event::ProgramUnloaded{});
            notice("gcode:unload");
          },
          [&](command::Start&) {
            notice("gcode:start");
            // Starting from Paused begins a new run at the top rather than resuming. When already
            // running, the run is left where it is, and only the feeder is dropped and the sender
            // pumped.
            if (workflow != Workflow::Running) {
              workflow = Workflow::Running;
              events.emplace_back(event::WorkflowChanged{Workflow::Running});
              if (sender.loaded()) {
                sender.rewind(0);
                forget_program_lines();
              }
              sender.apply_start_from();
              announce_run();
            }
            drop_feeder();
            pump_sender(now);
          },
          [&](command::Stop& c) {
            notice("gcode:stop");
            end_run();
            single_block = false;
            events.emplace_back(event::SingleBlock{false});
            // A forced stop happens in two steps: a feed hold now, and a soft reset from tick once
            // 500 ms have passed and the machine reports "Hold". Resetting Grbl in the middle of a
            // motion loses its position, hence the hold first. Asked at 10000, the reset is
            // considered from 10500.
            if (c.force) {
              if (state.status.state == "Run") realtime(1, 0);
              stop_deadline = now + 500;
            }
          },
          [&](command::Pause&) {
            notice("gcode:pause");
            // Withdraws a resume that is still waiting for the machine's hold; otherwise the next
            // status report could undo this pause.
            resume_due = false;
            pause(std::nullopt);
            realtime(1, 0);
          },
          [&](command::Resume&) {
            notice("gcode:resume");
            // The machine has not reached its M0 or M1 yet, so a cycle start now would be lost.
            // The request is remembered, and receive_line retries it with each status report.
            if (workflow == Workflow::Paused && hold_ahead()) {
              resume_due = true;
              return;
            }
            resume(now);
          },
          [&](command::StartFrom& c) {
            if (sender.prepare_start_from(c.line, c.preamble)) {
              events.emplace_back(event::SenderChanged{sender.status()});
              reply(c.request, std::nullopt);
            } else {
              reply(c.request, fmt::format("No line {} to start from in the loaded program", c.line));
            }
          },
          [&](command::SingleBlock& c) {
            single_block = c.enabled;
            events.emplace_back(event::SingleBlock{c.enabled});
          },
          [&](command::FeedHold&) {
            notice("feedhold");
            resume_due = false;
            realtime(1, 0);
          },
          [&](command::CycleStart&) {
            notice("cyclestart");
            realtime(2, 0);
          },
          [&](command::StatusQuery&) { realtime(0, 0); },
          [&](command::Reset&) { soft_reset(); },
          [&](command::ResetAndUnlock&) {
            soft_reset();
            // Grbl takes the unlock only after it has restarted. The banner branch of receive_line
            // sends it if the banner arrives within these 5 seconds; after that tick drops the
            // wish.
            unlock_deadline = now + 5000;
          },
          [&](command::Realtime& c) {
            // Kind 3 is the reset. It goes through soft_reset so that the run, the feeder, waiting
            // raw bytes and probing are cleared together with the machine.
            if (c.kind == 3) soft_reset();
            else realtime(c.kind, c.index);
          },
          [&](command::Lines& c) { feed(c.lines, request_of(c.request), Object()); },
          [&](command::Macro& c) {
            notice("macro:run");
            feed({c.content}, requester::None{}, std::move(c.variables));
          },
          [&](command::ToolChange&) { run_tool_change(); },
          [&](command::FeederResume&) {
            // During a run the feeder is not released by hand, and no cycle start goes out.
            if (workflow == Workflow::Running) return;
            realtime(2, 0);
            // The hold is lifted before pumping, so that the pump finds the feeder released.
            feeder.hold.reset();
            pump_feeder();
          },
          [&](command::FeederStop&) {
            feeder.reset();
            // The feeder may have held the line whose answer ends the probing, so the run is
            // closed here at once. A late answer to that line finds no probing run and changes
            // nothing.
            end_probing("Stopped.");
          },
          [&](command::Intent& c) { perform_intent(c.intent, c.request); },
          [&](command::Probe& c) { start_probing(c.lines, c.request); },
          [&](command::JogStart& c) {
            dialect::intent::Jog jog{c.moves, 9999, c.feed, c.inches};
            auto result = kGrbl.intent(jog, state);
            if (result) {
              // Jog lines are written directly and do not queue in the feeder, so that a jog
              // answers the operator without waiting behind other lines.
              write_lines(*result);
            } else {
              events.emplace_back(event::IntentRefused{result.error()});
            }
          },
          [&](command::JogCancel&) {
            drop_feeder();
            realtime(4, 0);
            // If the machine still reports "Jog" after 800 ms, tick falls back to a soft reset.
            jog_cancel_deadline = now + 800;
          },
          [&](command::LaserTest& c) {
            // Power is a percentage of the maximum: 33.333 % of 255 is 84.99915, which the trip
            // through text rounds to 84.999 for the S word. NaN and negative results end as 0, so
            // bad input gives a beam of no power.
            double s = c.power / 100 * c.max_spindle;
            auto rounded = cnc_gcode::js::parse_number(cnc_gcode::js::to_fixed(s, 3));
            if (rounded) s = *rounded;
            if (std::isnan(s) || s < 0) s = 0;
            std::vector<std::string> lines{"G1F1", "M3S" + cnc_gcode::js::number_to_string(plain(s))};
            // Remembered for LaserTestOff, which must end a timed test differently. G4 takes
            // seconds, so a duration of 1500 becomes G4P1.5.
            laser_test_timed = c.duration > 0;
            if (laser_test_timed) {
              lines.push_back("G4P" + cnc_gcode::js::number_to_string(std::max(c.duration / 1000, 0.0)));
              lines.push_back("M5S0");
            }
            feed(lines, requester::None{}, Object());
          },
          [&](command::LaserTestOff&) {
            bool timed = std::exchange(laser_test_timed, false);
            // A queued M5S0 would be worked off only after the G4 dwell, leaving the laser on
            // until then. With no run in progress a soft reset ends the dwell at once. Otherwise
            // the plain M5S0 is enough, or a reset would cost too much.
            if (timed && state.is_spindle_on() && workflow == Workflow::Idle &&
                state.status.state == "Idle") {
              soft_reset();
            } else {
              feed({"M5S0"}, requester::None{}, Object());
            }
          },
          [&](command::SpindleOn& c) {
            feed({"M3S" + spindle_number(c.speed)}, requester::None{}, Object());
          },
          [&](command::SpindleOff&) { feed({"M5"}, requester::None{}, Object()); },
          [&](command::Write& c) { write_raw(c.bytes); },
          [&](command::WriteSettings& c) {
            dialect::grbl::settings::SettingNumbers numbers;
            apply_settings(numbers.setting_lines(c.changes, state.settings), c.request);
          },
          [&](command::WriteRawSettings& c) {
            apply_settings(settings::raw_setting_lines(c.pairs), c.request);
          },
          [&](command::ReadSettings&) {
            // Grbl refuses "$$" while it moves, so the request is dropped without an event.
            if (moving_word()) return;
            feed({"$$"}, requester::None{}, Object());
          },
          [&](command::SetLaserMode& c) {
            normalized::SettingChanges changes;
            changes.laser_mode = c.enabled;
            dialect::grbl::settings::SettingNumbers numbers;
            auto lines = numbers.setting_lines(changes, state.settings);
            if (lines) {
              // Unlike apply_settings, the request here travels with the lines and is settled by
              // their answer; settle_pending then reads the settings back if the controller
              // accepted the change.
              feed(*lines, requester::Settings{c.request}, Object());
            } else {
              reply(c.request, lines.error().text());
            }
          },
          [&](command::ToolChangeConfig& c) { tool_change = std::move(c.config); },
      },
      cmd);
}

// Shared end of both settings commands. Success means only that the lines were queued: the request
// is settled at once, and a line the controller refuses later shows up as an ErrorReport.
void Controller::apply_settings(std::expected<std::vector<std::string>, normalized::SettingsError> result,
                                RequestId request) {
  // Replaces even a result that already failed, so a moving machine is the reason the user is told
  // first.
  if (moving_word()) result = std::unexpected(normalized::SettingsError::machine_moving());
  if (result) {
    // Reads the settings back after the writes, so `state.settings` follows what the controller
    // really stored.
    result->push_back("$$");
    feed(*result, requester::None{}, Object());
    if (request) events.emplace_back(event::RequestSettled{*request, std::nullopt});
  } else if (request) {
    events.emplace_back(event::RequestSettled{*request, result.error().text()});
  }
}

void Controller::reply(RequestId request, std::optional<std::string> error) {
  if (request) events.emplace_back(event::RequestSettled{*request, std::move(error)});
}

// Translates an intent into Grbl lines and picks their way out. Probing gets its own run, homing,
// unlock and sleep are written directly, and the rest joins the feeder.
void Controller::perform_intent(const dialect::Intent& intent, RequestId request) {
  auto result = kGrbl.intent(intent, state);
  const bool probe = std::holds_alternative<dialect::intent::Probe>(intent);
  if (!result) {
    // Whoever asked for a probe waits for ProbeReports, so a refusal with a message is delivered
    // in that form, with no measurements.
    if (probe && result.error().message) {
      events.emplace_back(event::ProbeReports{result.error().message, request, {}});
    } else {
      events.emplace_back(event::IntentRefused{result.error()});
    }
    return;
  }
  if (probe) {
    start_probing(*result, request);
  } else if (std::holds_alternative<dialect::intent::Home>(intent)) {
    events.emplace_back(event::Notice{"homing"});
    // Written past the feeder, so lines queued there or a feeder hold cannot delay it.
    for (const std::string& line : *result) write_text(line);
    if (!homing.homing) {
      homing.homing = true;
      events.emplace_back(event::HomingState{true, homing.homed});
    }
  } else if (std::holds_alternative<dialect::intent::Unlock>(intent)) {
    for (const std::string& line : *result) write_text(line);
  } else if (std::holds_alternative<dialect::intent::Sleep>(intent)) {
    events.emplace_back(event::Notice{"sleep"});
    for (const std::string& line : *result) write_text(line);
  } else {
    Requester who = requester::None{};
    // The id goes along with the lines, and settle_pending settles it when the controller answers.
    if (request) who = requester::Request{*request};
    feed(*result, who, Object());
  }
}

// Only one probing run exists at a time. The last line is fed apart from the others and carries
// ProbeEnd: with three lines, the first two go out without a requester, and the answer to the
// third closes the run with the reports collected meanwhile.
void Controller::start_probing(const std::vector<std::string>& lines, RequestId request) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    // Blank lines are dropped first, so that the line chosen as last is one the controller will
    // really answer.
    if (!cnc_gcode::text::trim(l).empty()) kept.push_back(l);
  }
  if (probing) {
    events.emplace_back(event::ProbeReports{"A probing sequence is already running.", request, {}});
    return;
  }
  if (kept.empty()) {
    events.emplace_back(event::ProbeReports{"There is nothing to probe.", request, {}});
    return;
  }
  // Set before the lines are fed, so that a probe report or a stop finds the run it belongs to.
  probing = ProbingRun{request, {}};
  std::string last = std::move(kept.back());
  kept.pop_back();
  if (!kept.empty()) feed(kept, requester::None{}, Object());
  feed({last}, requester::ProbeEnd{}, Object());
}

// The first caller decides the outcome. The run is taken out before the event is queued, so later
// calls for the same run do nothing.
void Controller::end_probing(std::optional<std::string> error) {
  if (!probing) return;
  ProbingRun run = std::move(*probing);
  probing.reset();
  events.emplace_back(event::ProbeReports{std::move(error), run.request, std::move(run.reports)});
}

void Controller::drop_feeder() {
  feeder.reset();
  if (!probing) return;
  // The last line already written is still answered, and its answer ends
  // the run with what was probed.
  const bool last_written = std::any_of(unanswered.begin(), unanswered.end(), [](const Unanswered& u) {
    return u.origin == Origin::Feeder && std::holds_alternative<requester::ProbeEnd>(u.requester);
  });
  if (!last_written) end_probing("Stopped.");
}

void Controller::settle_pending(std::optional<std::string> error) {
  // Emptied before the visit, so a waiter is told only once even though a handler may feed further
  // lines.
  Requester who = std::exchange(last_requester, requester::None{});
  last_stops_on_error = false;
  std::visit(Overloaded{
                 [](requester::None&) {},
                 [&](requester::Request& r) { events.emplace_back(event::RequestSettled{r.id, error}); },
                 [&](requester::Settings& s) {
                   // The settings are read back only after an accepted change; after a refusal the
                   // stored values still hold.
                   if (!error) feed({"$$"}, requester::None{}, Object());
                   if (s.id) events.emplace_back(event::RequestSettled{*s.id, error});
                 },
                 [&](requester::ProbeEnd&) { end_probing(error); },
             },
             who);
}

// ---- Run lifecycle -----------------------------------------------------

void Controller::resume(std::int64_t now) {
  // Cleared first, so a delayed resume is carried out once and not again with the next status
  // report.
  resume_due = false;
  realtime(2, 0);
  // The line that asks for a manual tool change still waits for room: the
  // run stays paused until its sequence is queued, so that the change never
  // runs between program moves.
  if (sender.tool_change_after_line) return;
  if (workflow == Workflow::Paused) {
    workflow = Workflow::Running;
    events.emplace_back(event::WorkflowChanged{Workflow::Running});
    // Lines queued by hand during the pause are thrown away, so they cannot mix with program
    // moves. This and lifting the hold come before the sender is pumped.
    drop_feeder();
    sender.unhold();
    pump_sender(now);
    announce_run();
  }
}

// True only for an M0 or M1 pause whose hold is not yet reported. With 12 lines sent and 10
// answered the machine is still on its way; with 12 of 12 answered and the state "Idle" nothing is
// left to wait for. Error holds and pauses by the operator can resume at once.
bool Controller::hold_ahead() const {
  if (!sender.hold || sender.hold->error) return false;
  if (sender.hold->reason != "M0" && sender.hold->reason != "M1") return false;
  if (held_since_pause) return false;
  // Every line answered and the machine not moving: it went past the pause
  // without holding (a firmware that skips an optional stop, check mode).
  return sender.received < sender.sent || state.status.state == "Run";
}

// Can be called in every state: when already Idle it only clears a delayed resume, so no second
// stop is announced. It writes nothing to the port itself, which the alarm branch relies on.
void Controller::end_run(std::optional<std::string> reason) {
  resume_due = false;
  if (workflow == Workflow::Idle) return;
  workflow = Workflow::Idle;
  events.emplace_back(event::WorkflowChanged{Workflow::Idle});
  if (sender.loaded()) {
    // An "ok" means a line was accepted, not carried out. Moves already answered may still have
    // been in the planner, so rewind is told how many.
    sender.rewind(planner_depth());
    forget_program_lines();
  }
  events.emplace_back(event::ProgramStopped{std::move(reason)});
}

// Blocks in use, taken as the highest free count reported so far minus the current one: a maximum
// of 15 with 3 free gives 12. Without a usable count it assumes 15.
std::uint64_t Controller::planner_depth() const {
  const auto& b = state.status.planner_blocks;
  if (b && std::isfinite(*b) && max_planner_blocks > 0) {
    return saturating_u64(std::max(max_planner_blocks - *b, 0.0));
  }
  return 15;
}

// Works only from Running, so a second pause neither repeats the events nor replaces the first
// reason.
void Controller::pause(std::optional<HoldReason> reason) {
  if (workflow != Workflow::Running) return;
  workflow = Workflow::Paused;
  // A hold reported during an earlier pause must not count for this one, or hold_ahead would let a
  // cycle start out too early.
  held_since_pause = false;
  events.emplace_back(event::WorkflowChanged{Workflow::Paused});
  events.emplace_back(event::Paused{reason});
  if (reason && (reason->reason == "M0" || reason->reason == "M1" || reason->reason == "M6")) {
    events.emplace_back(event::ProgramPause{*reason});
  }
  // A hold the sender already set is kept with its reason. A pause by the operator has no reason
  // and leaves an empty one.
  if (!sender.hold) sender.hold = reason ? *reason : HoldReason{};
  announce_run();
}

// A pause asked for by a feeder line holds only the feeder and leaves the run alone. The first
// feeder hold stays until it is cleared.
void Controller::program_pause(bool from_feeder, HoldReason reason) {
  if (!from_feeder) {
    events.emplace_back(event::Notice{"gcode:pause"});
    pause(std::move(reason));
  } else if (!feeder.hold) {
    feeder.hold = std::move(reason);
  }
}

void Controller::announce_run() {
  if (workflow == Workflow::Idle) return;
  sender::SenderReport s = sender.status();
  event::RunProgress p;
  // Error holds carry an empty reason with their text kept elsewhere, so they do not appear as a
  // program pause code.
  if (s.hold && !s.hold->reason.empty()) p.hold_reason = s.hold->reason;
  p.received = s.received;
  p.total = s.total;
  p.elapsed = s.elapsed;
  p.remaining = s.remaining;
  p.paused = workflow == Workflow::Paused;
  // $32 is Grbl's laser mode setting. It counts as on only if the stored text is exactly "1";
  // before the settings have been read it counts as off.
  auto laser = state.settings.find("$32");
  p.laser = laser != state.settings.end() && laser->second == "1";
  events.emplace_back(std::move(p));
}

// Clears this side before the reset is sent, so no waiting raw bytes or feeder lines reach the
// restarted controller. Lines already written stay in `unanswered` until the banner arrives and
// receive_line forgets them.
void Controller::soft_reset() {
  end_run();
  feeder.reset();
  raw_waiting.clear();
  end_probing("Stopped.");
  realtime(3, 0);
}

// Runs on a status report as well as on a banner, because a controller that was already running
// sends no banner. The two flags make each half run once until they are cleared.
void Controller::greet() {
  if (!answered) {
    answered = true;
    status_poll_outstanding = false;
    client_status_asked = false;
    parser_poll_outstanding = false;
    parser_ok_pending = false;
    client_parser_asked = false;
    status_poll_at.reset();
    parser_poll_at.reset();
    parser_poll_checked_at.reset();
    first_poll_deadline.reset();
    program_done_at.reset();
    events.emplace_back(event::Greeted{});
  }
  if (!settings_requested) {
    settings_requested = true;
    // The entries added from here on are the greeting's questions. If one line was already
    // waiting, "$$" and "$I" take places 1 and 2, and only those are marked.
    const std::size_t before = unanswered.size();
    write_text("$$");
    // A controller that did not say what it is (it ran before the port
    // opened, so no banner came) is asked for its build information.
    if (!heard.family) write_text("$I");
    for (std::size_t i = before; i < unanswered.size(); ++i) unanswered[i].greeting = true;
    greeting_settled();
  }
}

// Announces once that no marked question is left. It is called after each greeting answer, when
// the answered line has already been taken out of the queue.
void Controller::greeting_settled() {
  if (greeting_answered || !answered || !settings_requested) return;
  if (std::any_of(unanswered.begin(), unanswered.end(), [](const Unanswered& u) { return u.greeting; })) return;
  greeting_answered = true;
  events.emplace_back(event::GreetingAnswered{});
}

// ---- Replies -----------------------------------------------------------

void Controller::receive_line(std::string_view line, std::int64_t now) {
  // Every received line counts as a sign of life, not just a status report.
  polls_unanswered = 0;
  not_answering_told = false;
  dialect::Response response = parser::parse_line(line);
  kGrbl.identify(identity, response);
  heard.heard(response);
  // The machine state is updated before the branches below, since they and the methods they call
  // read it. Received is queued before the events that follow from the line.
  state.apply(response);
  events.emplace_back(event::Received{std::string(line), response});

  using namespace dialect::reply;
  namespace codes = dialect::grbl::codes;
  if (response.get_if<Ok>()) {
    on_ok(now);
  } else if (auto* e = response.get_if<Error>()) {
    on_error(*e, now);
  } else if (auto* a = response.get_if<Alarm>()) {
    std::optional<std::string> known;
    if (a->code) known = codes::alarm_text(identity, *a->code);
    events.emplace_back(event::AlarmReport{static_cast<std::uint8_t>(codes::alarm_reason(identity, a->code)),
                                           a->code, known ? *known : a->text});
    const std::string message = codes::alarm_message(identity, *a);
    if (probing) end_probing(message);
    // The alarm threw away what the controller had received and not yet
    // answered: those lines are never answered (firmware that answers them
    // anyway does so at once, before anything newer is written, and an
    // answer to nothing written is ignored). Kept, they would take the
    // answers of every later line, one line late, and no later run would
    // see its last lines answered.
    forget_unanswered(message, false);
    // After an alarm the position can no longer be relied on, so a finished homing is withdrawn
    // just as one in progress.
    if (homing.homing || homing.homed) {
      homing.homing = false;
      homing.homed = false;
      events.emplace_back(event::HomingState{false, false});
    }
    if (workflow != Workflow::Idle) {
      events.emplace_back(event::RunAlarm{a->code, known ? *known : a->text});
      // The controller threw its queue away with the alarm: the run ends on
      // this side too, without writing anything more, so that "unlock" is
      // allowed next.
      end_run("The controller raised an alarm.");
    }
  } else if (const dialect::StatusReport* r = response.status()) {
    // The report tells the free buffer as it was before the greeting below
    // writes anything.
    if (r->rx_bytes && *r->rx_bytes > 0 && workflow == Workflow::Idle) {
      flow->rx_free_reported(saturating_size(*r->rx_bytes));
    }
    greet();
    status_poll_outstanding = false;
    if (homing.active_state_reported(r->state)) {
      events.emplace_back(event::HomingState{homing.homing, homing.homed});
    }
    client_status_asked = false;
    // The report gives free blocks, so the largest count seen comes closest to the planner's size;
    // planner_depth subtracts from it.
    if (r->planner_blocks && *r->planner_blocks > max_planner_blocks) max_planner_blocks = *r->planner_blocks;
    if (r->homed && *r->homed != homing.homed) {
      homing.homed = *r->homed;
      events.emplace_back(event::HomingState{homing.homing, homing.homed});
    }
    // Must be recorded before the next line, whose hold_ahead reads it. A "Hold" report therefore
    // releases a delayed resume within the same call.
    if (workflow == Workflow::Paused && state.status.state == "Hold") held_since_pause = true;
    if (resume_due && (workflow != Workflow::Paused || !hold_ahead())) resume(now);
  } else if (response.get_if<ParserState>()) {
    parser_poll_outstanding = false;
    // Grbl answers "$G" with this report and then an "ok". Both flags keep tick from asking again
    // until that "ok" has come.
    parser_ok_pending = true;
  } else if (auto* p = response.get_if<Parameter>()) {
    auto* probe = std::get_if<dialect::parameter::Probe>(&p->value);
    if (probing && probe) {
      // A coordinate that is absent or not a number becomes NaN, so a machine reporting X and Y
      // alone gives z as NaN rather than a false 0.
      auto axis = [&](std::size_t i) {
        if (i >= probe->coordinates.size()) return std::nan("");
        auto v = cnc_gcode::js::parse_number(probe->coordinates[i]);
        return v ? *v : std::nan("");
      };
      probing->reports.push_back(ProbeReport{axis(0), axis(1), axis(2), probe->success});
    }
  } else if (response.get_if<Banner>()) {
    // The controller restarted and threw away its receive buffer and its
    // planner: nothing written before will be answered. A run cannot go on:
    // the rest of the program would start from wherever the machine stands,
    // with lines missing.
    forget_unanswered(std::string(kControllerRestarted), true);
    end_run(std::string(kControllerRestarted));
    // Comes after forget_unanswered, which would otherwise drop the unlock line as well.
    if (unlock_deadline && now < *unlock_deadline) perform_intent(dialect::intent::Unlock{}, std::nullopt);
    unlock_deadline.reset();
    // Polls written before the restart get no answer, so they must not block the new ones.
    status_poll_outstanding = false;
    parser_poll_outstanding = false;
    parser_ok_pending = false;
    greet();
  } else if (auto* o = response.get_if<Options>()) {
    std::string_view rest = o->text;
    // The buffer size is the third field. "V,15,128" becomes "15,128", then "128"; the cut after
    // the loop removes fields that follow. With fewer than two commas nothing is left and the size
    // is not changed.
    for (int i = 0; i < 2; ++i) {
      auto comma = rest.find(',');
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    rest = rest.substr(0, rest.find(','));
    auto size = cnc_gcode::js::parse_number(rest);
    if (!rest.empty() && size && *size > 0 && workflow == Workflow::Idle) {
      flow->rx_free_reported(saturating_size(*size));
    }
  }
}

void Controller::on_ok(std::int64_t now) { answer(std::nullopt, now); }

void Controller::on_error(const dialect::reply::Error& e, std::int64_t now) {
  namespace codes = dialect::grbl::codes;
  std::string message = codes::error_message(e);
  std::optional<std::string> known;
  if (e.code) known = codes::error_text(*e.code);
  events.emplace_back(event::ErrorReport{static_cast<std::uint8_t>(codes::error_reason(e.code)), e.code,
                                         known ? *known : e.text});
  // An error before the machine has reported "Home" means the homing was refused, so it is no
  // longer shown as active. Once the cycle has been seen, an error does not cancel it here.
  if (homing.homing && homing.last_state != "Home") {
    homing.homing = false;
    events.emplace_back(event::HomingState{false, homing.homed});
  }
  answer(std::move(message), now);
}

// An "ok" (no error) or "error:" answers the oldest line written and not yet
// answered, whichever part of the controller wrote it.
void Controller::answer(std::optional<std::string> error, std::int64_t now) {
  if (unanswered.empty()) return;  // an answer to nothing written here
  Unanswered line = std::move(unanswered.front());
  unanswered.pop_front();
  // The flow control counts the same lines as `unanswered`, so both have to drop their oldest
  // entry together.
  flow->acknowledged();
  if (line.greeting) greeting_settled();
  if (line.parser_query) {
    parser_poll_outstanding = false;
    parser_ok_pending = false;
    client_parser_asked = false;
  }
  // Lines left from an earlier run still take their answer from the queue but do not count towards
  // this run's progress.
  if (line.origin == Origin::Sender && line.current_run) {
    if (error) {
      // A refused program line pauses the run instead of ending it, so the operator can decide to
      // go on.
      pause(HoldReason{"", *error, true});
    } else if (workflow == Workflow::Running && sender.hold && sender.received + 1 >= sender.sent &&
               !sender.requeued) {
      // A wait is over once everything sent is answered, including the
      // wait's own dwell (which may still be waiting for room).
      sender.unhold();
    }
    if (sender.loaded() && sender.received < sender.sent) ++sender.received;
  } else if (line.origin == Origin::Feeder) {
    last_requester = line.requester;
    last_stops_on_error = line.stops_on_error;
    last_context = line.context;
    if (error && line.stops_on_error) {
      // A refused measuring line of a tool change must not be followed by
      // the lines that set an offset from a probe that never happened. The
      // machine then stands at the probe with the spindle stopped: the run
      // cannot go on, and the operator does the change again.
      std::uint64_t batch = line.context;
      std::erase_if(feeder.queue, [&](const sender::FeederItem& i) { return i.context == batch; });
      std::erase_if(contexts, [&](const auto& c) { return c.first == batch; });
      if (feeder.waiting && feeder.waiting->context == batch) feeder.waiting.reset();
      std::string reason = fmt::format("Tool change failed: {} was refused with {}", line.line, *error);
      feeder.hold = HoldReason{"", reason, true};
      // Lines of other batches may still be queued, so the feeder counts as finished only if none
      // are left.
      if (feeder.queue.empty()) feeder.pending = false;
      end_run(std::move(reason));
    }
    settle_pending(error);
    // A refused line makes the rest of the sequence pointless, so the remaining probe lines are
    // dropped. If the last line was the refused one, settle_pending has already closed the run and
    // this is skipped.
    if (error && probing) {
      feeder.reset();
      end_probing(error);
    }
  }
  // The answer freed room in the receive buffer: raw bytes of the apps first,
  // as they came before whatever waits behind them.
  pump_raw();
  if (workflow != Workflow::Idle) pump_sender(now);
  // A feeder answer lets the next feeder line go. An answer to another line matters only if a
  // feeder line was waiting for room.
  if (line.origin == Origin::Feeder || feeder.waiting) pump_feeder();
}

// ---- Tick --------------------------------------------------------------

// A controller answers a status poll at once in every state, also while it
// works off a long move. Two in a row without an answer while lines wait for
// theirs mean it has stopped answering; the run is left as it is, for it may
// come back.
void Controller::status_poll_unanswered() {
  ++polls_unanswered;
  if (polls_unanswered < 2 || not_answering_told) return;
  const bool waiting = std::any_of(unanswered.begin(), unanswered.end(),
                                   [](const Unanswered& u) { return u.origin != Origin::Poll; });
  if (!waiting) return;
  not_answering_told = true;
  events.emplace_back(event::NotAnswering{});
}

// The three deadlines are checked on every call; publishing and polling run on a 250 ms grid and
// only while the port is open.
void Controller::tick(std::int64_t now) {
  if (stop_deadline && now >= *stop_deadline) {
    stop_deadline.reset();
    // Second step of a forced stop. If the machine is not in "Hold", no reset is sent.
    if (state.status.state == "Hold") realtime(3, 0);
  }
  if (jog_cancel_deadline && now >= *jog_cancel_deadline) {
    jog_cancel_deadline.reset();
    if (state.status.state == "Jog") soft_reset();
  }
  if (unlock_deadline && now >= *unlock_deadline) unlock_deadline.reset();

  if (now < next_tick) return;
  // Moves to the next grid point after now, so missed ticks are skipped rather than caught up: due
  // at 1000 and called at 1600 gives 1750.
  next_tick += ((now - next_tick) / 250 + 1) * 250;
  if (!open) return;

  if (!greeting_answered && !greeting_overdue) {
    if (!greeting_since) {
      // The time limit starts with the first tick that finds the port open.
      greeting_since = now;
    } else if (now - *greeting_since >= kGreetingBoundMs) {
      greeting_overdue = true;
      events.emplace_back(event::GreetingOverdue{});
    }
  }

  // Compares with the position of the previous grid tick; the check for a finished program below
  // needs it.
  const bool unchanged = state.status.wpos == last_wpos;
  last_wpos = state.status.wpos;

  sender::FeederReport fr = feeder.status();
  // Each report is compared with the one last published, so an idle machine does not send the same
  // events four times a second.
  if (!last_feeder || *last_feeder != fr) {
    last_feeder = fr;
    events.emplace_back(event::FeederChanged{std::move(fr)});
  }
  sender::SenderReport sr = sender.status();
  if (!last_sender || *last_sender != sr) {
    last_sender = sr;
    events.emplace_back(event::SenderChanged{std::move(sr)});
    announce_run();
  }
  if (!last_settings || last_settings->first != state.version || last_settings->second != state.settings) {
    last_settings.emplace(state.version, state.settings);
    dialect::grbl::settings::SettingNumbers numbers;
    events.emplace_back(event::SettingsChanged{
        state.settings,
        numbers.capabilities(state.settings, dialect::grbl::settings::destructive_commands())});
  }
  dialect::ParserState ps = parser_state();
  if (!last_machine || last_machine->first != state.status || last_machine->second != ps) {
    last_machine.emplace(state.status, ps);
    events.emplace_back(event::MachineChanged{state.status, std::move(ps)});
  }

  if (answered) {
    // A poll unanswered for 5 seconds is given up and counted, and a new one goes out in the same
    // tick. Without this, one lost answer would stop status polling.
    if (status_poll_at && std::llabs(now - *status_poll_at) >= 5000) {
      if (status_poll_outstanding) status_poll_unanswered();
      status_poll_outstanding = false;
    }
    if (!status_poll_outstanding) {
      status_poll_outstanding = true;
      status_poll_at = now;
      write_line("?", Origin::Poll);
    }
    if (!parser_poll_checked_at || now - *parser_poll_checked_at >= 500) {
      parser_poll_checked_at = now;
      // If the answer to "$G" was lost, its flags would block further queries. After 10 seconds at
      // rest they are cleared; during a run they are left alone.
      if (workflow == Workflow::Idle && state.status.state == "Idle" && parser_poll_at &&
          std::llabs(now - *parser_poll_at) >= 10000) {
        parser_poll_outstanding = false;
        parser_ok_pending = false;
      }
      if (!parser_poll_outstanding && !parser_ok_pending) {
        parser_poll_outstanding = true;
        parser_poll_at = now;
        write_line("$G\n", Origin::Poll);
      }
    }
    if (program_done_at) {
      // In check mode the controller parses the program without moving and
      // reports "Check" where it would report "Idle".
      const bool idle = state.status.state == "Idle" || state.status.state == "Check";
      // The last answer arrives while moves are still in the planner, so the end is accepted only
      // after more than 500 ms at rest. Marked at 1000 with ticks at 1250, 1500 and 1750, the
      // program finishes at 1750. Movement or another state restarts the wait.
      if (idle && unchanged) {
        if (now - *program_done_at >= 501) {
          program_done_at.reset();
          events.emplace_back(event::ProgramFinished{sender.name});
          // Stop follows ProgramFinished, so listeners learn that the program completed before
          // end_run reports it as stopped.
          command(command::Stop{false}, now);
        }
      } else {
        program_done_at = now;
      }
    }
  } else {
    // A controller that restarts when the port opens sends its banner by itself, so the first poll
    // waits 2 seconds. The deadline is then set anew on the next tick, which repeats the poll
    // until something answers.
    if (!first_poll_deadline) {
      first_poll_deadline = now + 2000;
    } else if (now >= *first_poll_deadline) {
      first_poll_deadline.reset();
      write_line("?", Origin::Poll);
    }
  }
}

}  // namespace cnc_controller::controller
