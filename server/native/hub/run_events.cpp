// The controller events of a run: program loads and their answers, the start
// of a run with its record, progress, pauses and the ways a run ends. They
// keep the job record for the history and publish the job events.

#include <cmath>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/native/hub/hub.hpp"
#include "server/native/service/served_job.hpp"

namespace native::hub {

namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
namespace ev = cc::controller::event;
using json::Value;
using native::controller::Command;
namespace guarding = native::controller::guarding;

namespace {

constexpr const char* kRunEventsLog = "vantrel_core::native::hub";
constexpr const char* kRunDisconnected = "The machine was disconnected.";

std::vector<Value> values(Value a, Value b) {
  std::vector<Value> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

void call(Ack& ack, std::vector<Value> v) {
  if (!ack) return;
  auto once = std::move(ack);
  ack = nullptr;
  once(std::move(v));
}

std::string_view outcome_word(history::JobOutcome o) {
  switch (o) {
    case history::JobOutcome::completed: return "Completed";
    case history::JobOutcome::stopped: return "Stopped";
    case history::JobOutcome::alarm: return "Alarm";
    case history::JobOutcome::disconnected: return "Disconnected";
  }
  return "Completed";
}

// The served job as the history keeps the job of a run of `product`.
history::RanJob ran_job(const Job& job, const programs::Pin& product) {
  history::RanJob ran;
  ran.id = job.id;
  ran.revision = job.revision;
  ran.source = history::RanSource{job.source.sha256, job.source.size, job.source.lines, job.source.origin};
  ran.recipe = job.recipe;
  if (job.description) ran.description = *job.description;
  ran.product.checksum = product.hash();
  ran.product.size = product.size();
  ran.product.lines = product.lines();
  if (job.product) ran.product.engine = job.product->engine;
  return ran;
}

}  // namespace

void Hub::end_left_run() {
  if (!served_ || !served_->job.run || !served_->job.run->is_object()) return;
  auto& job = served_->job;
  auto& run = *job.run;
  if (json_text(run, "state") != "running") return;
  const std::int64_t clock = clock_();
  const std::int64_t now = clock < 0 ? 0 : clock;
  LOG_WARN(kRunEventsLog, "the job {} was still running when the server ended: its run is recorded as interrupted", job.id);
  // The run's own record went with the server that ran it; what the job
  // says of it is what the history gets: its program and its start.
  const std::string product = json_text(run, "product");
  programs::PinRef program;
  for (const auto* pin : {&served_->product, &served_->source})
    if (*pin && (*pin)->hash() == product) program = *pin;
  if (history_ && program) {
    history::RunStart start;
    start.name = job.name;
    start.port = job.port;
    start.machine = machine_name_;
    start.program = program;
    if (auto at = run.find("startedAt"); at != run.end() && at->is_number_integer()) start.started_at = at->get<std::int64_t>();
    start.job = std::pair{ran_job(job, *program), served_->source};
    // End code 1: the connection to the machine went away with the server.
    history::FinishedJob finished = history::JobRecorder(std::move(start)).finish(now, std::nullopt, 1, std::nullopt);
    history_->saving(finished);
    if (auto saved = history_->save(std::move(finished)); saved)
      LOG_INFO(kRunEventsLog, "recorded the job {} ({})", saved->id, history::outcome_text(saved->outcome));
    else
      LOG_WARN(kRunEventsLog, "cannot record the interrupted run of the job {}: {}", job.id, saved.error().chain());
  } else if (history_) {
    LOG_WARN(kRunEventsLog, "cannot record the interrupted run of the job {}: its program {} is no longer kept", job.id,
             product);
  }
  run["state"] = "interrupted";
  run["reason"] = "disconnected";
  run["machineLost"] = true;
  run["endedAt"] = now;
  keep_job();
}

void Hub::publish(std::string name, Value payload) {
  if (!job_events_) return;
  DriverEvent event{MachineEvent{std::move(name), std::move(payload)}};
  if (saving_ > 0) {
    held_back_.emplace_back(std::move(event));
    return;
  }
  // Nobody listening is fine: the event is for whoever subscribed.
  (void)job_events_->send(std::move(event));
}

void Hub::recorded() {
  if (saving_ > 0) --saving_;
  if (saving_ > 0) return;
  for (auto& held : std::exchange(held_back_, {})) {
    if (auto* e = std::get_if<Emit>(&held)) {
      emits_.push_back(std::move(*e));
    } else if (job_events_) {
      (void)job_events_->send(std::move(std::get<DriverEvent>(held)));
    }
  }
}

bool Hub::run_event(cc::controller::Event& event) {
  const std::string port = link_ ? link_->port : std::string();
  return std::visit(
      [&](auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Paused>) {
          if (recorder_) recorder_->paused(clock_(), e.reason ? e.reason->reason : std::string());
          return true;
        } else if constexpr (std::is_same_v<T, ev::ProgramPause>) {
          Value p = Value::object();
          p["port"] = port;
          p["reason"] = e.reason.reason;
          if (!e.reason.message.empty()) p["message"] = e.reason.message;
          publish("job.paused", std::move(p));
          return true;
        } else if constexpr (std::is_same_v<T, ev::RunProgress>) {
          Value p = Value::object();
          p["port"] = port;
          p["phase"] = e.paused ? "paused" : "running";
          p["received"] = e.received;
          p["total"] = e.total;
          p["elapsedTime"] = e.elapsed;
          // The estimate's figures where the program has one, the
          // sender's own extrapolation otherwise.
          const auto& seen = timing_.observation();
          if (timing_.record() && seen) {
            p["remainingTime"] = timing::milliseconds(seen->remaining);
            p["progress"] = seen->progress;
          } else {
            p["remainingTime"] = e.remaining;
          }
          if (e.hold_reason) p["holdReason"] = *e.hold_reason;
          if (auto piece = current_piece()) {
            p["piece"] = piece->first;
            p["pieceCount"] = piece->second;
          }
          p["tool"] = e.laser ? "laser" : "spindle";
          publish("job.progress", std::move(p));
          return true;
        } else if constexpr (std::is_same_v<T, ev::ProgramLoaded>) {
          program_loaded(e.name);
          return true;
        } else if constexpr (std::is_same_v<T, ev::LoadFailed>) {
          load_failed(e.name, e.error);
          return true;
        } else if constexpr (std::is_same_v<T, ev::ProgramUnloaded>) {
          program_unloaded();
          return true;
        } else if constexpr (std::is_same_v<T, ev::ProgramFinished>) {
          if (recorder_) recorder_->set_completed();
          finish_record(false);
          end_run(EndRecord{true, false, {}});
          Value p = Value::object();
          p["port"] = port;
          p["name"] = e.name;
          publish("job.completed", std::move(p));
          return true;
        } else if constexpr (std::is_same_v<T, ev::ProgramStopped>) {
          finish_record(false);
          end_run(EndRecord{false, false, "stopped"});
          publish("job.stopped", Value{{"port", port}});
          return true;
        } else if constexpr (std::is_same_v<T, ev::RunAlarm>) {
          if (recorder_) recorder_->alarm(e.text);
          finish_record(false);
          end_run(EndRecord{false, true, "alarm"});
          Value p = Value::object();
          if (e.code) p["code"] = *e.code;
          p["port"] = port;
          p["message"] = e.text;
          publish("job.alarm", std::move(p));
          return true;
        } else {
          return false;
        }
      },
      event);
}

void Hub::program_loaded(std::string name) {
  if (loads_.empty()) {
    LOG_WARN(kRunEventsLog, "{} loaded without being asked", name);
    return;
  }
  PendingLoad load = std::move(loads_.front());
  loads_.pop_front();
  std::optional<Value> reply;
  std::optional<std::pair<Origin, Value>> start;
  if (load.kind == PendingLoad::Kind::adopt && load.ask && load.analysis) {
    auto pin = service::pin_of(load.program);
    StoreAsk& ask = *load.ask;
    auto [id, revision] = adopt_program(ask.name, pin, ask.context, std::move(*load.analysis), ask.source_origin,
                                        ask.recipe, ask.device);
    if (ask.ack) reply = Value{{"id", id}, {"revision", revision}};
    load.ack = std::move(ask.ack);
  } else if (load.kind == PendingLoad::Kind::start) {
    // The start goes out only now that the controller holds the product, and
    // only while the job is still the one that was checked and prepared.
    const bool ours = starting_ && starting_->number == load.start;
    std::optional<JobError> refusal;
    if (!ours) refusal = JobError("jobInProgress", "The job is running: stop it before changing it.");
    else if (!served_ || served_->job.id != load.job_id)
      refusal = JobError("notFound", "This job is no longer on the server.");
    else if (served_->job.revision != load.revision) refusal = stale_revision(served_->job);
    if (refusal) {
      if (ours) starting_.reset();
      LOG_WARN(kRunEventsLog, "the job {} revision {} is not started: {}", load.job_id, load.revision, refusal->to_string());
      std::vector<Value> answer;
      answer.push_back(std::move(*refusal).to_json());
      call(load.ack, std::move(answer));
    } else {
      start.emplace(load.origin, job_ref(service::pin_of(load.program), load.revision));
    }
  }
  // The job's own estimate serves when it is the estimate of these very
  // bytes (the validated product, or the source of a job without
  // operations) made with the machine's limits of now; else one is made.
  std::optional<timing::EstimateRecord> record;
  if (served_ && served_->program_estimate && load.program) {
    const auto& sha = load.program->sha256();
    const auto& product = served_->job.product;
    const bool validated = product && product->checksum && *product->checksum == sha;
    const bool plain = served_->job.recipe.operations.empty() && served_->source->hash() == sha;
    if (validated || plain)
      record = timing::EstimateRecord{*served_->program_estimate, served_->program_estimate->limits};
  }
  const bool ready = timing_.program_loaded(load.program, machine_limits(), std::move(record));
  loaded_ = LoadedProgram{std::move(name), load.context, load.program};
  // Plans were worked out on the program the controller held before.
  resumes_.program_changed();
  if (ready) {
    std::vector<Value> status;
    status.push_back(sender_status_payload(machine_snapshot().sender));
    emit_to_members("sender:status", std::move(status));
  }
  ++job_changes_;
  if (reply) call(load.ack, values(Value(nullptr), std::move(*reply)));
  if (start) start_job(std::move(start->first), std::move(load.ack), std::move(start->second));
}

void Hub::load_failed(const std::string& name, const std::string& error) {
  LOG_WARN(kRunEventsLog, "cannot load {}: {}", name, error);
  if (!loads_.empty()) {
    PendingLoad load = std::move(loads_.front());
    loads_.pop_front();
    Ack ack = load.kind == PendingLoad::Kind::adopt && load.ask ? std::move(load.ask->ack) : std::move(load.ack);
    if (load.kind == PendingLoad::Kind::start && starting_ && starting_->number == load.start) starting_.reset();
    if (load.kind != PendingLoad::Kind::reload) {
      std::vector<Value> v;
      v.emplace_back(fmt::format("Cannot read {}: {}", name, error));
      call(ack, std::move(v));
    }
  }
  loaded_.reset();
  timing_.program_unloaded();
  resumes_.program_changed();
}

void Hub::program_unloaded() {
  loaded_.reset();
  timing_.program_unloaded();
  resumes_.program_changed();
}

void Hub::run_started() {
  if (recorder_) {
    recorder_->resumed(clock_());
    return;
  }
  const std::int64_t now = clock_();
  if (!loaded_ || !loaded_->pin) return;
  Snapshot snap = machine_snapshot();
  history::RunStart start;
  start.name = loaded_->name;
  start.port = link_ ? link_->port : std::string();
  start.machine = machine_name_;
  if (link_) start.baud_rate = link_->options.baudrate;
  start.program = service::pin_of(loaded_->pin);
  start.started_at = now;
  start.start_line = snap.sender.start_line;
  start.preamble = std::exchange(next_preamble_, {});
  for (const auto& [k, v] : snap.state.settings) start.settings[k] = v;
  bool ours = false;
  if (served_) {
    const auto& sha = loaded_->pin->sha256();
    if (served_->product && served_->product->hash() == sha) {
      ours = true;
    } else if (served_->job.recipe.operations.empty() && served_->source->hash() == sha) {
      ours = true;
      served_->product = served_->source;
    }
  }
  if (ours) {
    pending_end_.reset();
    auto& job = served_->job;
    Value run = Value::object();
    run["product"] = loaded_->pin->sha256();
    run["revision"] = job.revision;
    run["startedAt"] = now < 0 ? 0 : now;
    run["state"] = "running";
    job.run = std::move(run);
    clear_tracking();
    start_tracking();
    keep_job();
    start.job = std::pair{ran_job(job, *served_->product), served_->source};
  }
  if (start.program == nullptr) return;
  run_ended_ = false;
  recorder_.emplace(std::move(start));
  recorder_->observe(now, snap.line_running, snap.state.status.state, snap.state.status.overrides);
}

void Hub::track_line(const Snapshot& snapshot) {
  if (recorder_)
    recorder_->observe(clock_(), snapshot.line_running, snapshot.state.status.state, snapshot.state.status.overrides);
  follow_line(snapshot.line_running);
}

void Hub::finish_record(bool machine_lost) {
  if (!recorder_) return;
  const std::int64_t now = clock_();
  Snapshot snap = machine_snapshot();
  // Where the run stopped, in the sender's lines: the last running line the
  // record saw, else the line the sender kept when it rewound, else the
  // running line. After a stop the sender has rewound: its running line and,
  // after a reset of the controller, its own stop line say the run's start.
  std::optional<std::uint64_t> stopped;
  if (!recorder_->trace().lines.empty() && recorder_->trace().lines.back().line)
    stopped = recorder_->trace().lines.back().line;
  else if (snap.sender.stopped_line) stopped = snap.sender.stopped_line;
  else if (snap.line_running) stopped = snap.line_running;
  last_line_ = stopped;
  // The estimate of the run: from the line before its start to the end.
  const std::uint64_t start = snap.sender.start_line;
  std::optional<std::uint64_t> estimate_ms = timing_.remaining_from(start == 0 ? 0 : start - 1);
  auto run = std::make_shared<history::FinishedJob>(
      std::move(*recorder_).finish(now, stopped, machine_lost ? 1 : 0, estimate_ms));
  recorder_.reset();
  if (!history_) return;
  history_->saving(*run);
  // The apps hear of the run's end once it is in the history.
  ++saving_;
  work_.history.push_back([history = history_, run]() -> support::Result<service::SavedRecord> {
    auto outcome = run->record.outcome;
    auto saved = history->save(std::move(*run));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return service::SavedRecord{saved->id, std::string(outcome_word(outcome))};
  });
}

void Hub::link_ended() {
  // A start still on the blocking pool finds the machine gone when it comes
  // back; one that reached the controller ends here.
  if (starting_ && starting_->phase != Starting::Phase::preparing) starting_.reset();
  finish_record(true);
  end_run(EndRecord{false, true, "disconnected"});
  auto loads = std::exchange(loads_, {});
  for (auto& load : loads) {
    Ack ack = load.kind == PendingLoad::Kind::adopt && load.ask ? std::move(load.ask->ack) : std::move(load.ack);
    std::vector<Value> v;
    v.emplace_back(kRunDisconnected);
    call(ack, std::move(v));
  }
  loaded_.reset();
  timing_.program_unloaded();
  resumes_.program_changed();
}

bool Hub::hold_job() {
  Snapshot s = machine_snapshot();
  if (s.workflow == guard::Workflow::idle) return false;
  if (s.workflow == guard::Workflow::running) {
    LOG_WARN(kRunEventsLog, "holding the job: the app the core runs in is being suspended");
    std::vector<Command> c;
    c.emplace_back(cmd::Pause{});
    send_intent(RequestOrigin{"gcode:pause", {}, std::nullopt}, std::move(c));
  }
  return true;
}

void Hub::shut_down() {
  if (!link_) return;
  // A controller left running goes on through the lines in its buffer with
  // nobody watching: it holds before the connection goes. A start already
  // sent is held the same way, as it reaches the controller first.
  const bool sent_start = starting_ && starting_->phase == Starting::Phase::sent;
  if (machine_snapshot().workflow != guard::Workflow::idle || sent_start) {
    LOG_WARN(kRunEventsLog, "holding the job on {}: the server stops", link_->port);
    std::vector<Command> c;
    c.emplace_back(cmd::FeedHold{});
    send_intent(RequestOrigin{"feedhold", {}, std::nullopt}, std::move(c));
  }
  LOG_INFO(kRunEventsLog, "closing {}", link_->port);
  link_->link->close_after_sent();
}

bool Hub::settled() const { return !link_ && saving_ == 0; }

void Hub::reset_job(bool failed) {
  LOG_WARN(kRunEventsLog, "resetting the machine: the app the core runs in is being suspended");
  pending_end_ = EndRecord{false, failed, "suspended"};
  std::vector<Command> c;
  c.emplace_back(cmd::Reset{});
  send_intent(RequestOrigin{"reset", {}, std::nullopt}, std::move(c));
}

}  // namespace native::hub
