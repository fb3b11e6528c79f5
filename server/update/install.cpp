// The install side of the updater: the gate inside an install, the driver
// replaced in place, the hand-over of a new program, the outcome after a
// restart, and the install route's tests.

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"
#include "server/timefmt.hpp"
#include "server/update/platform_macos.hpp"
#include "server/update/updater.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace update::updater {

namespace updater_install_detail {

// An install runs in two halves with a restart between them. request_install takes the permit,
// asks the gate and spawns install_with, which either swaps the driver in place through
// install_driver and restart_driver, or lets hand_over write a plan and start the helper that
// replaces this process. Both ways build the new version beside the old one and ask the gate again
// before going on. After a hand-over the phase stays installing: expect_takeover fails it if no
// helper takes over in time, and settle_install turns the saved record and the helper's verdict
// into an outcome after the restart. The mutex is held in short scopes that end before a coroutine
// waits.
constexpr const char* kInstallLog = "vantrel_core::update::updater";
using InstallLock = rt::detail::UniqueLock;

// Takes a file or a whole folder. With the error code form a failed removal does not throw and is
// ignored, since the callers are cleaning up and already have a result of their own to return.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The verdict the helper left for the install from -> to, if any: true
// installed, false rolled back.
std::optional<bool> verdict_of(const fs::path& file, const settings::PendingInstall& record) {
  // Both versions must match: a verdict left by 1.0 to 1.1 says nothing about a record of 1.1 to
  // 1.2. No verdict, a foreign one and any other end all give nullopt, on which settle_install
  // keeps waiting.
  auto v = handover::read_verdict(file);
  if (!v || v->to_version != record.to || v->from_version != record.from) return std::nullopt;
  if (v->end == handover::Verdict::End::up) return true;
  if (v->end == handover::Verdict::End::rolled_back) return false;
  return std::nullopt;
}

}  // namespace updater_install_detail

using namespace updater_install_detail;

// Sorts an error of stage_app by its text: true lets hand_over refuse the release, false makes it
// a plain failure. The two have different effects in install_with, so the wording of those error
// texts is part of the contract and must change together with this function.
bool staged_app_fault(std::string_view text) {
  if (text.starts_with("the zip holds")) return true;
  constexpr std::string_view refused = "the downloaded app was refused: ";
  if (!text.starts_with(refused)) return false;
  // After the prefix, "codecheck failed (1)" contains " failed (" and counts against the app,
  // while "cannot start codecheck" matches neither test and does not.
  const std::string_view why = text.substr(refused.size());
  // The signature checks, and a verification that ran and said no; a
  // verification that could not start or did not finish says nothing of the app.
  return why.starts_with("the app") || why.find(" failed (") != std::string_view::npos;
}

std::string Refusal::code() const {
  switch (kind) {
    case Kind::unmanaged:
      return "unmanaged";
    case Kind::nothing_to_install:
      return "nothing-to-install";
    case Kind::busy:
      return "busy";
    case Kind::needs_admin:
      return "needs-admin";
    case Kind::blocked:
      break;
  }
  // Only the blocked kind gets here, so a Refusal of that kind must carry a blocker;
  // request_install sets one for that kind and leaves it empty for the others.
  return std::string(gate::code(*blocker));
}

// The reason field matters for two kinds only: unmanaged puts it behind a fixed text, and
// needs_admin passes it on unchanged, with the "needs-admin" beginning the platform gave it.
std::string Refusal::message() const {
  switch (kind) {
    case Kind::unmanaged:
      return "this install is not managed by the updater: " + reason;
    case Kind::nothing_to_install:
      return "no verified update is ready";
    case Kind::busy:
      return "the updater is checking, downloading or installing";
    case Kind::needs_admin:
      return reason;
    case Kind::blocked:
      break;
  }
  return std::string(gate::message(*blocker));
}

// The configured quiet time whatever the phase or a waiver says. request_install needs this form
// because the waiver of the request at hand is not stored yet.
std::chrono::nanoseconds Updater::quiet() const {
  InstallLock lock(mutex_);
  return std::chrono::minutes(state_.settings.quiet_minutes);
}

// An empty result means that no quiet time is asked for. The waiver counts only while the phase is
// installing, so one left over from an earlier install does not loosen a later question to the
// gate.
std::optional<std::chrono::nanoseconds> Updater::install_quiet() const {
  InstallLock lock(mutex_);
  if (state_.phase == Phase::installing && state_.quiet_waived) return std::nullopt;
  return std::chrono::nanoseconds(std::chrono::minutes(state_.settings.quiet_minutes));
}

// Returns the text to show when an administrator is needed, else nothing. A driver-only update is
// swapped by this process without a hand-over, so the strategy is not asked for it. A strategy
// error of another sort also gives nothing here; it comes up later, when hand_over asks for the
// strategy again and fails with it.
std::optional<std::string> Updater::needs_admin(const std::vector<StagedComponent>& files) const {
  if (handover_ && handover_->installs_core_in_place()) return std::nullopt;
  const bool drivers_only =
      std::all_of(files.begin(), files.end(), [](const StagedComponent& f) { return f.component == Component::driver; });
  if (files.empty() || drivers_only) return std::nullopt;
  if (unmanaged_reason()) return std::nullopt;
  if (!handover_) return std::nullopt;
  auto strategy = handover_->strategy();
  if (!strategy && strategy.error().starts_with("needs-admin")) return strategy.error();
  return std::nullopt;
}

// The record is saved in the same locked step that changes it, because the process after the
// restart knows of the install only through the settings. Passing nullopt clears it.
void Updater::set_installing(std::optional<settings::PendingInstall> pending) {
  InstallLock lock(mutex_);
  state_.settings.installing = std::move(pending);
  save_settings_locked();
}

// The earliest time for another attempt: now when the minute lies outside the window, else the
// window's end, so that a failed install is not repeated within the same window. It reads the
// settings without locking, so the caller must hold the mutex, as both callers here do.
std::int64_t Updater::next_window_after(const clock::Now& now) const {
  const auto& w = state_.settings.window;
  if (!w.contains(now.minute)) return now.ms;
  // Adding a day before the remainder handles a window that runs past midnight. With an end at
  // 06:00 (360) and now at 23:30 (1410), 360 - 1410 + 1440 gives 390 minutes, or 23,400,000 ms.
  // The seconds of the current minute are carried along, so 23:30:40 leads to 06:00:40.
  const int left = (static_cast<int>(w.end) - static_cast<int>(now.minute) + 1440) % 1440;
  return now.ms + static_cast<std::int64_t>(left) * 60'000;
}

// Starts a timer for the case that the helper was launched but never replaces this process. If the
// takeover works, this process is gone before the timer ends; without it a silent helper would
// leave the phase at installing, and request_install would answer busy from then on.
void Updater::expect_takeover(const std::string& version) {
  std::uint64_t generation = 0;
  {
    InstallLock lock(mutex_);
    generation = ++state_.takeover_generation;
  }
  // Everything the coroutine needs is passed by value and nothing is captured: parameters live in
  // the coroutine's frame, while captures would die with the lambda when this method returns. The
  // shared pointer keeps the updater alive during the sleep.
  auto waiting = [](std::shared_ptr<Updater> self, std::string version,
                    std::uint64_t generation) -> boost::asio::awaitable<void> {
    auto sleeping = rt::sleep_for(self->config_.helper_wait);
    co_await std::move(sleeping);
    {
      InstallLock lock(self->mutex_);
      auto& st = self->state_;
      // The generation tells this hand-over from a later one. If the first took 1 and failed, and
      // a second took 2, the timer of the first wakes, finds 2 and leaves the second alone.
      if (st.phase != Phase::installing || st.takeover_generation != generation) co_return;
      const std::string text =
          fmt::format("the update helper did not take over within {}s; {} was not installed",
                      std::chrono::duration_cast<std::chrono::seconds>(self->config_.helper_wait).count(), version);
      LOG_ERROR(kInstallLog, "{}", text);
      // The record goes too, or the next start would settle an install that never took place.
      st.settings.installing.reset();
      self->save_settings_locked();
      st.install_not_before = self->next_window_after(self->clock_->now());
      st.last_error = text;
      st.phase = Phase::failed;
    }
    // Ends the "installing" activity that install_with left standing when it handed over.
    self->activity_.send_replace(std::nullopt);
  };
  rt::spawn(waiting(shared_from_this(), version, generation));
}

// The result of the send is dropped on purpose: whether anyone received the outcome does not
// change how the install ended.
void Updater::report(const outcome::Outcome& outcome) { (void)outcome_sender_.send(outcome); }

rt::broadcast::Receiver<outcome::Outcome> Updater::outcomes() const { return outcome_sender_.subscribe(); }

rt::watch::Receiver<std::optional<std::string>> Updater::activity() const { return activity_.subscribe(); }

// Empty without a link. The callers pass an empty answer to gate::evaluate as a null pointer, so
// the gate decides what missing health means.
boost::asio::awaitable<std::optional<json::Value>> Updater::gate_health() const {
  if (!link_) co_return std::nullopt;
  auto asking = gate::health(*link_);
  co_return co_await std::move(asking);
}

// The gate's question from inside a running install. The quiet time is read after the health
// answer has come, so a setting changed meanwhile counts. An empty result means go on; on a
// blocker the caller must remove what it has prepared, because nothing is cleaned up here.
boost::asio::awaitable<std::optional<InstallError>> Updater::check_gate(std::shared_ptr<Updater> self) {
  auto asking = self->gate_health();
  auto health = co_await std::move(asking);
  const auto now = self->clock_->now();
  const auto quiet = self->install_quiet();
  if (auto blocker = gate::evaluate(health ? &*health : nullptr, now.ms, quiet)) {
    co_return InstallError::postponed(*blocker);
  }
  co_return std::nullopt;
}

// Succeeds once the driver has reached running and then stayed in that same run for
// driver_stable_for. Without a link there is no status to watch, so it only waits out the stable
// time. A native link is not told to restart, and its driver need only be running. install_driver
// uses it after the switch and again after switching back.
boost::asio::awaitable<std::expected<void, std::string>> Updater::restart_driver(std::shared_ptr<Updater> self) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = std::expected<void, std::string>;
  // A missing link counts as native, which also keeps the restart below from being called through
  // a null link.
  const bool native = !self->link_ || self->link_->is_native();
  std::optional<rt::watch::Receiver<driver::DriverStatus>> watch;
  std::uint64_t run_before = 0;
  if (self->link_) {
    watch.emplace(self->link_->status_receiver());
    // Must be read before the restart is asked for. If the old driver is run 4, a status of
    // running with run 4 is still the old one, and only another run number proves that the new one
    // has come up.
    run_before = watch->borrow().run;
  }
  if (!native) {
    auto restarting = self->link_->restart();
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return Result(std::unexpect, restarted.error().message());
  }
  // The driver that runs must be the one started now, not the one before it.
  auto is_new_and_running = [native, run_before](const driver::DriverStatus& s) {
    return s.state == driver::State::running && (native || s.run != run_before);
  };
  driver::DriverStatus ready{driver::State::running, 0, 0};
  if (watch) {
    // One deadline for the whole loop: a driver that keeps changing its status cannot stretch the
    // wait.
    const auto deadline = rt::Clock::now() + self->config_.driver_ready_within;
    for (;;) {
      // The current value is looked at before waiting, so a driver that is already ready passes
      // without a further change.
      const auto now_value = watch->borrow_and_update();
      if (is_new_and_running(now_value)) {
        ready = now_value;
        break;
      }
      auto change = watch->changed();
      auto timer = rt::sleep_until(deadline);
      auto first = co_await (std::move(change) || std::move(timer));
      // Index 1 means the timer ended first. Index 0 carries the answer of the watch, where false
      // means that no more status will come.
      if (first.index() == 1) {
        co_return Result(std::unexpect,
                         fmt::format("the driver did not answer within {}s",
                                     std::chrono::duration_cast<std::chrono::seconds>(
                                         self->config_.driver_ready_within)
                                         .count()));
      }
      if (!std::get<0>(first)) co_return Result(std::unexpect, std::string("the supervisor stopped"));
    }
  }
  const auto stable_until = rt::Clock::now() + self->config_.driver_stable_for;
  if (!watch) {
    auto sleeping = rt::sleep_until(stable_until);
    co_await std::move(sleeping);
    co_return Result{};
  }
  for (;;) {
    auto change = watch->changed();
    auto timer = rt::sleep_until(stable_until);
    auto first = co_await (std::move(change) || std::move(timer));
    if (first.index() == 1) co_return Result{};
    if (!std::get<0>(first)) co_return Result(std::unexpect, std::string("the driver stopped right after starting"));
    const auto v = watch->borrow_and_update();
    // Comparing the run as well catches a crash and restart between two looks: run 5 and then run
    // 6 both read as running, yet the driver did not stay up.
    if (v.state != driver::State::running || v.run != ready.run) {
      co_return Result(std::unexpect, std::string("the driver stopped right after starting"));
    }
  }
}

// Prepares the new driver beside the old, asks the gate, switches the link, restarts, and switches
// back if the new driver is not healthy. Until the switch a failure only has to remove the
// prepared folder; after it the link must be turned back first.
boost::asio::awaitable<std::expected<void, InstallError>> Updater::install_driver(std::shared_ptr<Updater> self,
                                                                                  ReadyUpdate update) {
  using Result = std::expected<void, InstallError>;
  if (!self->config_.platform) co_return Result(std::unexpect, InstallError::failed("unsupported platform"));
  const StagedComponent* file = nullptr;
  for (const auto& c : update.components) {
    if (c.component == Component::driver) {
      file = &c;
      break;
    }
  }
  if (!file) co_return Result(std::unexpect, InstallError::failed("no driver staged"));
  std::string installed_version;
  std::map<Component, std::string> components;
  {
    InstallLock lock(self->mutex_);
    installed_version = self->state_.installed.version;
    components = self->state_.installed.components;
  }
  fs::path link;
  std::string from;
  std::string to;
  fs::path prepared;
  const auto& layout = self->config_.layout;
  if (const auto* u = std::get_if<layout::Unmanaged>(&layout)) {
    co_return Result(std::unexpect, InstallError::failed(u->reason));
  } else if (const auto* v = std::get_if<layout::Versions>(&layout)) {
    // Starts from the installed components and changes only the driver's entry, so the new version
    // still lists the others as they are; the driver is also the only staged file passed on.
    components[Component::driver] = file->version;
    auto built = layout::build_version(v->root, installed_version, update.version, *self->config_.platform,
                                       {{Component::driver, file->file}}, components);
    if (!built) {
      co_return Result(std::unexpect, InstallError::failed(fmt::format("cannot prepare version {}: {}", update.version,
                                                                       built.error().chain())));
    }
    link = v->root / "current";
    // The targets are relative, such as "versions/1.4" and "versions/1.5" for a link that lies
    // beside the versions folder. In the app layout they are bare driver versions.
    from = (fs::path("versions") / installed_version).string();
    to = (fs::path("versions") / update.version).string();
    prepared = *built;
  } else {
    const auto& mac = std::get<layout::MacApp>(layout);
    auto current = link::target_name(mac.driver / "current");
    if (!current) co_return Result(std::unexpect, InstallError::failed("no driver outside the app"));
    // With equal versions both targets would be the same, and there would be nothing to switch
    // back to.
    if (*current == file->version) {
      co_return Result(std::unexpect, InstallError::failed(fmt::format("driver {} is the one installed", file->version)));
    }
    auto made = layout::install_mac_driver(mac.driver, file->version, file->file);
    if (!made) {
      co_return Result(std::unexpect, InstallError::failed(fmt::format("cannot prepare driver {}: {}", file->version,
                                                                       made.error().chain())));
    }
    link = mac.driver / "current";
    from = *current;
    to = file->version;
    prepared = *made;
  }
  // request_install asked the gate before the preparation, which can take a while, so the answer
  // is fetched again just before the switch.
  auto gating = check_gate(self);
  if (auto blocked = co_await std::move(gating)) {
    remove_quietly(prepared);
    co_return Result(std::unexpect, std::move(*blocked));
  }
  // A job started between the gate's question and now: the driver must not
  // be restarted under it. A local matter, tried again later.
  if (self->link_ && self->link_->job_active()) {
    remove_quietly(prepared);
    co_return Result(std::unexpect, InstallError::failed("a job started while the update was being prepared"));
  }
  if (auto switched = link::switch_to(link, to); !switched) {
    remove_quietly(prepared);
    co_return Result(std::unexpect,
                     InstallError::failed(fmt::format("cannot switch to {}: {}", to, switched.error().chain())));
  }
  auto restarting = restart_driver(self);
  auto restarted = co_await std::move(restarting);
  if (restarted) {
    // prune gets bare folder names: filename() turns "versions/1.5" and "versions/1.4" into "1.5"
    // and "1.4", the new version and the one before it.
    if (prepared.has_parent_path()) {
      layout::prune(prepared.parent_path(), fs::path(to).filename().string(), fs::path(from).filename().string());
    }
    co_return Result{};
  }
  const std::string why = restarted.error();
  LOG_ERROR(kInstallLog, "new driver not healthy ({}): switching back", why);
  auto back = link::switch_to(link, from);
  if (!back) LOG_ERROR(kInstallLog, "cannot switch back to {}: {}", from, back.error().chain());
  // Done even when the switch back failed. A second failure is only logged, and the caller still
  // gets the reason of the first.
  auto again = restart_driver(self);
  auto restored = co_await std::move(again);
  if (!restored) LOG_ERROR(kInstallLog, "the previous driver did not come back either: {}", restored.error());
  // Never remove what the link points at: when the switch back failed the
  // new folder is the only driver there is.
  std::string text = why;
  if (back) {
    remove_quietly(prepared);
  } else {
    text += fmt::format("; switching back to {} failed ({}), so {} stays installed", from, back.error().chain(), to);
  }
  self->report(outcome::Outcome::rolled_back(installed_version, update.version));
  // A driver that went down under a job someone started meanwhile says
  // nothing about the release: not recorded, tried again later.
  const bool job_now = self->link_ && self->link_->job_active();
  // Without a running job the last argument is true, and install_with records the failure and
  // drops the staged files. With one it is false, and the files stay for another attempt.
  co_return Result(std::unexpect, InstallError::failed(std::move(text), !job_now));
}

// Success means that the helper was launched, not that the update is installed. This process
// switches no link or bundle itself; it prepares the new files and describes the switches in a
// plan. The update is taken by reference, so the caller must keep it alive until the coroutine has
// finished.
boost::asio::awaitable<std::expected<void, InstallError>> Updater::hand_over(std::shared_ptr<Updater> self,
                                                                             const ReadyUpdate& update) {
  using Result = std::expected<void, InstallError>;
  if (!self->config_.platform) co_return Result(std::unexpect, InstallError::failed("unsupported platform"));
  if (!self->handover_) {
    co_return Result(std::unexpect, InstallError::failed("this system has no way to hand the server over to its update"));
  }
  // Asked before anything is built, so a system that cannot be stopped and started leaves nothing
  // to clean up.
  auto strategy = self->handover_->strategy();
  if (!strategy) co_return Result(std::unexpect, InstallError::failed(strategy.error()));
  std::string installed_version;
  std::map<Component, std::string> components;
  {
    InstallLock lock(self->mutex_);
    installed_version = self->state_.installed.version;
    components = self->state_.installed.components;
  }
  // Collects what this attempt has made, so that a blocked gate or a failed launch can remove all
  // of it.
  std::vector<fs::path> cleanup;
  handover::Switch switch_;
  const auto& layout = self->config_.layout;
  if (const auto* u = std::get_if<layout::Unmanaged>(&layout)) {
    co_return Result(std::unexpect, InstallError::failed(u->reason));
  } else if (const auto* v = std::get_if<layout::Versions>(&layout)) {
    std::vector<std::pair<Component, fs::path>> staged;
    for (const auto& c : update.components) {
      // The staged versions are laid over the installed ones: a component that is not part of the
      // update keeps its installed version in the new list.
      components[c.component] = c.version;
      staged.emplace_back(c.component, c.file);
    }
    auto built = layout::build_version(v->root, installed_version, update.version, *self->config_.platform, staged,
                                       components);
    if (!built) {
      co_return Result(std::unexpect, InstallError::failed(fmt::format("cannot prepare version {}: {}", update.version,
                                                                       built.error().chain())));
    }
    cleanup.push_back(*built);
    // Both ends of the link are noted, so the plan also holds the way back to the installed
    // version.
    switch_.links.push_back(handover::LinkSwitch{v->root / "current", fs::path("versions") / installed_version,
                                                 fs::path("versions") / update.version});
  } else {
    const auto& mac = std::get<layout::MacApp>(layout);
    const StagedComponent* app = nullptr;
    const StagedComponent* drv = nullptr;
    for (const auto& c : update.components) {
      if (c.component == Component::app && !app) app = &c;
      if (c.component == Component::driver && !drv) drv = &c;
    }
    if (!app) co_return Result(std::unexpect, InstallError::failed("no app staged"));
    auto bundle = self->handover_->stage_app(app->file, self->staging() / update.version);
    if (!bundle) {
      // Only a fault of the app refuses the release; a tool that could not
      // run, a full disk or an unpacking that failed on this computer is a
      // local matter, tried again later.
      if (staged_app_fault(bundle.error())) co_return Result(std::unexpect, InstallError::refused(bundle.error()));
      co_return Result(std::unexpect, InstallError::failed(bundle.error()));
    }
    // The version inside the bundle must fit the one the release announced; an app that does not
    // is removed and refused, not just put off.
    if (auto checked = platform_macos::check_bundle_version(*bundle, app->version); !checked) {
      remove_quietly(*bundle);
      co_return Result(std::unexpect, InstallError::refused("the downloaded app was refused: " + checked.error()));
    }
    cleanup.push_back(*bundle);
    if (drv) {
      auto current = link::target_name(mac.driver / "current");
      if (!current) co_return Result(std::unexpect, InstallError::failed("no driver outside the app"));
      auto made = layout::install_mac_driver(mac.driver, drv->version, drv->file);
      if (!made) {
        co_return Result(std::unexpect, InstallError::failed(fmt::format("cannot prepare driver {}: {}", drv->version,
                                                                         made.error().chain())));
      }
      cleanup.push_back(*made);
      switch_.links.push_back(handover::LinkSwitch{mac.driver / "current", *current, drv->version});
    }
    switch_.bundle = handover::BundleSwap{mac.bundle, *bundle,
                                          self->config_.data_dir / "update" / "previous" / mac.bundle.filename()};
  }
  auto gating = check_gate(self);
  if (auto blocked = co_await std::move(gating)) {
    for (const auto& p : cleanup) remove_quietly(p);
    co_return Result(std::unexpect, std::move(*blocked));
  }
  const fs::path update_folder = self->config_.data_dir / "update";
  handover::Plan plan;
  plan.from_version = installed_version;
  plan.to_version = update.version;
  const auto platform_list = layout::platform_components(*self->config_.platform);
  // The component whose version the new core is expected to report: the core where the platform
  // ships one separately, else the app.
  const Component carrier =
      std::find(platform_list.begin(), platform_list.end(), Component::core) != platform_list.end() ? Component::core
                                                                                                    : Component::app;
  // The running version is the default for an update without that component. If core 1.4 runs and
  // the update brings no carrier, the plan goes on expecting 1.4.
  plan.expected_core_version = self->config_.version;
  for (const auto& c : update.components) {
    if (c.component == carrier) {
      plan.expected_core_version = c.version;
      break;
    }
  }
  plan.switch_ = std::move(switch_);
  plan.strategy = std::move(*strategy);
  plan.pid = static_cast<std::uint32_t>(::getpid());
  plan.health_port = self->config_.port;
  plan.settings_file = self->settings_path();
  plan.log_file = update_folder / "update-apply.log";
  plan.timings = handover::ApplyTimings{};
  const fs::path plan_file = update_folder / handover::kPlanFile;
  // A verdict of an earlier hand-over must not speak for this one.
  {
    std::error_code ec;
    fs::remove(handover::verdict_path(plan_file), ec);
  }
  // Saved before the launch, because the helper may stop this server at any moment after it, and
  // settle_install could then find no record of the install.
  self->set_installing(settings::PendingInstall{installed_version, update.version});
  std::optional<std::string> failure;
  // Each step runs only if the one before it succeeded, and the launch comes last, so no later
  // step can fail while a helper is already at work on the plan.
  if (auto written = plan.write(plan_file); !written) {
    failure = written.error().chain();
  } else if (auto helper = handover::prepare_helper(self->config_.current_exe, update_folder / "helper"); !helper) {
    failure = helper.error().chain();
  } else if (auto launched = self->handover_->launch(*helper, plan_file); !launched) {
    failure = launched.error();
  }
  if (failure) {
    // No helper took the plan, so the record is withdrawn; otherwise the next start would settle
    // an install that never began.
    self->set_installing(std::nullopt);
    for (const auto& p : cleanup) remove_quietly(p);
    co_return Result(std::unexpect, InstallError::failed("cannot hand over: " + *failure));
  }
  co_return Result{};
}

// Runs one install and turns its result into phase, settings and outcome. It owns its copy of the
// update and the permit, so other operations that need the permit are held off until this
// coroutine ends.
boost::asio::awaitable<void> Updater::install_with(std::shared_ptr<Updater> self, ReadyUpdate update,
                                                   OperationPermit permit) {
  LOG_INFO(kInstallLog, "installing update {}", update.version);
  self->activity_.send_replace(std::string("installing"));
  // An empty list also counts as drivers only; install_driver then fails with "no driver staged".
  const bool drivers_only = std::all_of(update.components.begin(), update.components.end(),
                                        [](const StagedComponent& c) { return c.component == Component::driver; });
  // Read before the install, since success overwrites the installed version and the outcome needs
  // the old one.
  std::string installed_before;
  {
    InstallLock lock(self->mutex_);
    installed_before = self->state_.installed.version;
  }
  std::expected<void, InstallError> result;
  bool handed_over = false;
  if (drivers_only) {
    auto installing = install_driver(self, update);
    result = co_await std::move(installing);
  } else {
    auto handing = hand_over(self, update);
    result = co_await std::move(handing);
    handed_over = result.has_value();
  }
  const auto now = self->clock_->now();
  const std::string& v = update.version;
  if (result && handed_over) {
    LOG_INFO(kInstallLog, "update {} handed over; this core will be replaced", v);
    // The staged update is kept along with the phase: local() takes the version being handed over
    // from it.
    self->expect_takeover(v);
    co_return;  // the permit goes; the phase stays installing
  }
  {
    InstallLock lock(self->mutex_);
    auto& st = self->state_;
    if (result) {
      LOG_INFO(kInstallLog, "update {} installed", v);
      // The installed state is read anew from the layout. Only a driver install comes this far
      // with success, and that fails without a platform, so the fallback value is never the one
      // used here.
      st.installed = layout::installed(self->config_.layout, self->config_.platform.value_or(Platform::linux_x64),
                                       self->config_.version);
      st.available.reset();
      st.staged.reset();
      st.last_error.reset();
      st.phase = Phase::idle;
      remove_quietly(self->staging());
    } else {
      const InstallError& e = result.error();
      switch (e.kind) {
        case InstallError::Kind::postponed:
          LOG_INFO(kInstallLog, "update {} postponed: {}", v, gate::message(*e.blocker));
          // Nothing is wrong with the update: the staged files stay, and the blocker is kept as
          // what the install waits for.
          st.waiting_for = e.blocker;
          st.phase = Phase::waiting_for_idle;
          break;
        case InstallError::Kind::refused:
          LOG_ERROR(kInstallLog, "update {} refused: {}", v, e.text);
          st.settings.record_failure(v, e.text, timefmt::iso(now.ms));
          self->save_settings_locked();
          st.last_error = e.text;
          st.phase = Phase::failed;
          break;
        case InstallError::Kind::failed:
          LOG_ERROR(kInstallLog, "update {} failed: {}", v, e.text);
          // A recorded failure is held against the release: it goes into the settings and the
          // staged files are dropped. An unrecorded one keeps the files and only sets the earliest
          // time for the next attempt.
          if (e.record) {
            st.settings.record_failure(v, e.text, timefmt::iso(now.ms));
            self->save_settings_locked();
            st.staged.reset();
            remove_quietly(self->staging());
          } else {
            st.install_not_before = self->next_window_after(now);
          }
          st.last_error = e.text;
          st.phase = Phase::failed;
          break;
      }
    }
  }
  // Reported after the lock is released. A rollback has already been reported by install_driver,
  // so only success is left to report here.
  if (result) self->report(outcome::Outcome::installed(installed_before, v));
  self->activity_.send_replace(std::nullopt);
  (void)permit;
}

// Settles the install that the previous process recorded; without a record there is nothing to do.
// The running version gives a first answer, and only when that says installed is the helper's
// verdict waited for.
boost::asio::awaitable<void> Updater::settle_install(std::shared_ptr<Updater> self) {
  std::optional<settings::PendingInstall> record;
  {
    InstallLock lock(self->mutex_);
    record = self->state_.settings.installing;
  }
  if (!record) co_return;
  auto o = outcome::Outcome::after_restart(*record, self->config_.version);
  if (o.kind == outcome::Outcome::Kind::installed) {
    // "Server updated" only once the helper has said so, or its whole
    // window has passed without a word: until then it may still roll back.
    const fs::path plan_file = self->config_.data_dir / "update" / handover::kPlanFile;
    const fs::path verdict = handover::verdict_path(plan_file);
    // The longer of the two waits counts: with 30 s and 120 s it waits at most about 120 s.
    const auto until = rt::Clock::now() + std::max(self->config_.settle_wait, self->config_.helper_window);
    std::optional<bool> said;
    for (;;) {
      // The verdict is read before the clock is checked, so it is looked at once even when the
      // wait is zero.
      said = verdict_of(verdict, *record);
      if (said || rt::Clock::now() >= until) break;
      // A helper that is gone (killed, or the computer restarted under it)
      // never leaves a verdict and can no longer roll back: the running
      // version is the outcome. Its verdict may have come just before it went.
      if (!handover::run_lock_held(handover::run_lock_path(plan_file))) {
        said = verdict_of(verdict, *record);
        if (!said) LOG_INFO(kInstallLog, "no update helper is running and none left a verdict; {} runs", self->config_.version);
        break;
      }
      auto sleeping = rt::sleep_for(std::chrono::milliseconds(500));
      co_await std::move(sleeping);
    }
    // Only a clear rollback overturns the first answer; silence up to the end leaves it at
    // installed.
    if (said && !*said) o = outcome::Outcome::rolled_back(record->from, record->to);
  }
  {
    InstallLock lock(self->mutex_);
    // The wait may have been long. If the record was cleared or replaced in the meantime, it is no
    // longer this call's to settle, and nothing is reported.
    if (self->state_.settings.installing != record) co_return;
  }
  // Cleared and saved before the report, so that another restart does not report the same install
  // a second time.
  self->set_installing(std::nullopt);
  // The verdict belongs to this install alone; a later install of the same
  // version must not read it.
  std::error_code ec;
  fs::remove(handover::verdict_path(self->config_.data_dir / "update" / handover::kPlanFile), ec);
  self->report(o);
}

// Success means that the install was started; how it ended comes through outcomes(). The permit is
// taken before the state is read, and each refusal after that gives it back on return, so a
// refused request does not block the next one.
boost::asio::awaitable<std::expected<void, Refusal>> Updater::request_install(std::shared_ptr<Updater> self,
                                                                              bool acknowledged_activity) {
  using Result = std::expected<void, Refusal>;
  if (auto reason = self->unmanaged_reason()) {
    co_return Result(std::unexpect, Refusal{Refusal::Kind::unmanaged, *reason, std::nullopt});
  }
  auto permit = self->try_permit();
  if (!permit) co_return Result(std::unexpect, Refusal{Refusal::Kind::busy, {}, std::nullopt});
  std::optional<ReadyUpdate> staged;
  {
    InstallLock lock(self->mutex_);
    // A hand-over gives the permit back while it waits to be replaced: no
    // second install starts on top of it.
    if (self->state_.phase == Phase::installing) {
      co_return Result(std::unexpect, Refusal{Refusal::Kind::busy, {}, std::nullopt});
    }
    staged = self->state_.staged;
  }
  if (!staged) co_return Result(std::unexpect, Refusal{Refusal::Kind::nothing_to_install, {}, std::nullopt});
  if (auto admin = self->needs_admin(staged->components)) {
    InstallLock lock(self->mutex_);
    self->state_.phase = Phase::needs_admin;
    self->state_.last_error = *admin;
    co_return Result(std::unexpect, Refusal{Refusal::Kind::needs_admin, *admin, std::nullopt});
  }
  std::optional<std::chrono::nanoseconds> quiet;
  // An acknowledged request drops the quiet time only; the gate is still asked about everything
  // else.
  if (!acknowledged_activity) quiet = self->quiet();
  auto asking = self->gate_health();
  auto health = co_await std::move(asking);
  if (auto blocker = gate::evaluate(health ? &*health : nullptr, self->clock_->now().ms, quiet)) {
    co_return Result(std::unexpect, Refusal{Refusal::Kind::blocked, {}, *blocker});
  }
  {
    InstallLock lock(self->mutex_);
    auto& st = self->state_;
    // Installed, or replaced by another download, while the gate was asked.
    if (!st.staged || st.staged->version != staged->version) {
      co_return Result(std::unexpect, Refusal{Refusal::Kind::nothing_to_install, {}, std::nullopt});
    }
    // Set under the same lock as the check above and before the spawn, so a further request sees
    // busy at once. The waiver is stored with it because check_gate asks again later and learns of
    // it through install_quiet.
    st.phase = Phase::installing;
    st.waiting_for.reset();
    st.quiet_waived = acknowledged_activity;
  }
  // The permit moves into the coroutine and so outlives this request, until the install has ended
  // or been handed over.
  rt::spawn(install_with(self, std::move(*staged), std::move(*permit)));
  co_return Result{};
}

// Tells a local caller which version is being installed, if one is, and what would block an
// install now. The version is read before the health question and the quiet time after it, so a
// waiver of the running install is respected in the answer.
boost::asio::awaitable<LocalAnswer> Updater::local(std::shared_ptr<Updater> self) {
  LocalAnswer answer;
  {
    InstallLock lock(self->mutex_);
    if (self->state_.phase == Phase::installing && self->state_.staged) answer.handover = self->state_.staged->version;
  }
  auto asking = self->gate_health();
  auto health = co_await std::move(asking);
  const auto quiet = self->install_quiet();
  answer.blocker = gate::evaluate(health ? &*health : nullptr, self->clock_->now().ms, quiet);
  co_return answer;
}

}  // namespace update::updater
