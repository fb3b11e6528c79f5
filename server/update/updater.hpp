#pragma once
// The updater: its configuration, its one locked state, the status the update
// routes show, settings changes, the manifest check and its schedule, and the
// verified, resumable download of the components a newer release offers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/fwd.hpp"
#include "server/driver/link.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/locking.hpp"
#include "server/runtime/watch.hpp"
#include "server/update/clock.hpp"
#include "server/update/fetch.hpp"
#include "server/update/gate.hpp"
#include "server/update/handover.hpp"
#include "server/update/keys.hpp"
#include "server/update/layout.hpp"
#include "server/update/manifest.hpp"
#include "server/update/outcome.hpp"
#include "server/update/settings.hpp"

namespace update::updater {

using Millis = std::chrono::milliseconds;

struct Config {
  std::string base_url;
  std::vector<::update::keys::PublicKey> keys;
  std::string version;
  std::filesystem::path data_dir;
  std::filesystem::path current_exe;
  ::update::layout::Layout layout = ::update::layout::Unmanaged{};
  std::uint16_t port = 0;
  std::optional<Platform> platform;
  Millis check_every{86'400'000};
  Millis check_jitter{3'600'000};
  Millis first_check_jitter{1'800'000};
  Millis retry_after{3'600'000};
  Millis tick{60'000};
  Millis driver_ready_within{60'000};
  Millis driver_stable_for{10'000};
  Millis helper_wait{120'000};
  Millis settle_wait{90'000};
  // The whole time the update helper of a hand-over may take: stopping the
  // old server, the new one's health and its stable time.
  Millis helper_window{180'000};
};

enum class Phase : std::uint8_t { idle, checking, downloading, ready, waiting_for_idle, installing, failed, needs_admin };
std::string_view phase_text(Phase phase);

struct AvailableUpdate {
  std::string version;
  std::string published_at;
  std::map<std::string, std::string> notes;
  std::vector<std::pair<Component, manifest::ComponentEntry>> components;
};

// One verified file of a staged update.
struct StagedComponent {
  Component component;
  std::string version;  // the component's own version
  std::filesystem::path file;
};

// The verified download that can be installed.
struct ReadyUpdate {
  std::string version;
  std::vector<StagedComponent> components;
};

struct State {
  Phase phase = Phase::idle;
  ::update::settings::Settings settings;
  ::update::layout::Installed installed;
  std::optional<std::string> last_error;
  std::optional<AvailableUpdate> available;
  std::optional<ReadyUpdate> staged;
  // The exact bytes of the last manifest and signature file that verified.
  std::optional<std::pair<std::string, std::string>> verified_manifest;
  std::int64_t next_check = 0;
  std::int64_t install_not_before = 0;
  // Why an install waits for the machine.
  std::optional<gate::Blocker> waiting_for;
  // Counts the hand-overs this process started; a helper wait acts only
  // while its own is the latest.
  std::uint64_t takeover_generation = 0;
  // The running install was started with recent manual activity acknowledged.
  bool quiet_waived = false;
};

// The error of an install step.
struct InstallError {
  enum class Kind : std::uint8_t { postponed, refused, failed };
  Kind kind = Kind::failed;
  std::optional<gate::Blocker> blocker;  // postponed
  std::string text;                      // refused, failed
  bool record = false;                   // failed: record the version and drop the staged files

  static InstallError postponed(gate::Blocker b) { return {Kind::postponed, b, {}, false}; }
  static InstallError refused(std::string t) { return {Kind::refused, std::nullopt, std::move(t), false}; }
  static InstallError failed(std::string t, bool record = false) {
    return {Kind::failed, std::nullopt, std::move(t), record};
  }
};

// Why POST /api/update/install is refused.
struct Refusal {
  enum class Kind : std::uint8_t { unmanaged, nothing_to_install, busy, needs_admin, blocked };
  Kind kind = Kind::busy;
  std::string reason;                    // unmanaged, needs_admin
  std::optional<gate::Blocker> blocker;  // blocked
  std::string code() const;
  std::string message() const;
};

// The local question of a process on this computer: the gate's answer and
// the version being handed over, if any.
struct LocalAnswer {
  std::optional<gate::Blocker> blocker;
  std::optional<std::string> handover;
};



class Updater;

// The one operation permit: a check, a download or an install holds it for
// its whole length. It is only ever tried, never waited for; dropping it
// gives it back.
class OperationPermit {
 public:
  OperationPermit(OperationPermit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  OperationPermit& operator=(OperationPermit&&) = delete;
  ~OperationPermit();

 private:
  friend class Updater;
  explicit OperationPermit(std::shared_ptr<std::atomic<bool>> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<std::atomic<bool>> owner_;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> make(Config config, std::shared_ptr<const clock::Clock> clock,
                                       fetch::HttpClient client, std::optional<driver::DriverLink> link = std::nullopt,
                                       std::shared_ptr<const handover::Handover> handover = nullptr);

  const Config& config() const { return config_; }
  const clock::Clock& clock() const { return *clock_; }

  json::Value status() const;
  // Validates everything first; the state changes only once the file is saved.
  std::expected<json::Value, std::string> change_settings(const settings::SettingsChange& change);

  std::optional<std::string> unmanaged_reason() const;
  std::optional<OperationPermit> try_permit();
  std::filesystem::path staging() const;
  std::filesystem::path settings_path() const { return settings_file_.path(); }
  std::string manifest_url(Channel channel) const;

  // A copy of the state, for the routes' tests and the log.
  State snapshot() const;
  // Tests and the install route: run `change` on the state under the lock.
  template <class F>
  void with_state(F&& change) {
    rt::detail::UniqueLock lock(mutex_);
    change(state_);
  }

  // The quiet period of the settings, and the one an install must respect
  // (none while the running install was started with the activity acknowledged).
  std::chrono::nanoseconds quiet() const;
  std::optional<std::chrono::nanoseconds> install_quiet() const;
  // Why the staged files need an administrator, or none.
  std::optional<std::string> needs_admin(const std::vector<StagedComponent>& files) const;
  // Stores the pending install in the settings file (none clears it).
  void set_installing(std::optional<settings::PendingInstall> pending);
  // Starts the wait for the update helper to take this server over.
  void expect_takeover(const std::string& version);
  void report(const outcome::Outcome& outcome);
  rt::broadcast::Receiver<outcome::Outcome> outcomes() const;
  // "installing" while an install runs.
  rt::watch::Receiver<std::optional<std::string>> activity() const;
  const std::optional<driver::DriverLink>& link() const { return link_; }

  // The gate asked once, with the install's quiet period.
  static boost::asio::awaitable<std::optional<InstallError>> check_gate(std::shared_ptr<Updater> self);
  // Applies the staged update; the outcome lands in the state, the settings
  // file, the log and the outcome broadcast. The permit goes with it.
  static boost::asio::awaitable<void> install_with(std::shared_ptr<Updater> self, ReadyUpdate update,
                                                   OperationPermit permit);
  static boost::asio::awaitable<std::expected<void, InstallError>> install_driver(std::shared_ptr<Updater> self,
                                                                                  ReadyUpdate update);
  // Restarts the driver and waits until it runs and stays running.
  static boost::asio::awaitable<std::expected<void, std::string>> restart_driver(std::shared_ptr<Updater> self);
  // After a restart: tells how the recorded install ended.
  static boost::asio::awaitable<void> settle_install(std::shared_ptr<Updater> self);
  // The install route's tests and start; on success the install task runs.
  static boost::asio::awaitable<std::expected<void, Refusal>> request_install(std::shared_ptr<Updater> self,
                                                                              bool acknowledged_activity);
  static boost::asio::awaitable<LocalAnswer> local(std::shared_ptr<Updater> self);

  // One manifest check with the permit held; a download it starts takes the permit over.
  static boost::asio::awaitable<void> check_with(std::shared_ptr<Updater> self, OperationPermit permit, bool manual);
  // Stages and verifies the update's files; the outcome lands in the state.
  static boost::asio::awaitable<void> download(std::shared_ptr<Updater> self, AvailableUpdate update,
                                               OperationPermit permit);
  static boost::asio::awaitable<void> tick(std::shared_ptr<Updater> self);
  // Ticks until the shutdown signal changes or its sender goes.
  static boost::asio::awaitable<void> run(std::shared_ptr<Updater> self, rt::watch::Receiver<bool> shutdown);

  Updater(Config config, std::shared_ptr<const clock::Clock> clock, fetch::HttpClient client,
          std::optional<driver::DriverLink> link, std::shared_ptr<const handover::Handover> handover);

 private:
  json::Value status_locked() const VANTREL_REQUIRES(mutex_);
  void save_settings_locked() VANTREL_REQUIRES(mutex_);
  // Not before the end of the current install window when now lies inside it.
  std::int64_t next_window_after(const clock::Now& now) const VANTREL_REQUIRES(mutex_);
  static boost::asio::awaitable<std::expected<void, InstallError>> hand_over(std::shared_ptr<Updater> self,
                                                                             const ReadyUpdate& update);
  boost::asio::awaitable<std::optional<json::Value>> gate_health() const;

  Config config_;
  std::shared_ptr<const clock::Clock> clock_;
  fetch::HttpClient client_;
  settings::SettingsFile settings_file_;
  std::shared_ptr<std::atomic<bool>> permit_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<driver::DriverLink> link_;
  std::shared_ptr<const handover::Handover> handover_;
  rt::watch::Sender<std::optional<std::string>> activity_;
  rt::watch::Receiver<std::optional<std::string>> activity_keep_;
  rt::broadcast::Sender<outcome::Outcome> outcome_sender_;
  mutable rt::detail::Mutex mutex_;
  State state_ VANTREL_GUARDED_BY(mutex_);
};

// Whether the manifest offers something newer for this installation.
std::expected<std::optional<AvailableUpdate>, std::string> decide(const manifest::Manifest& manifest,
                                                                  Platform platform, const layout::Installed& installed,
                                                                  Channel asked);

// Whether the text the platform gave for an app it could not stage is a
// fault of the app itself (refused for good), not of this computer.
bool staged_app_fault(std::string_view text);

// A random number of milliseconds below the duration (0 for 0).
std::uint64_t jitter(Millis bound);

// The file checks of a downloaded component: exact size, SHA-256, signature.
std::expected<void, Error> verify_file(const std::filesystem::path& file, const manifest::ComponentEntry& entry,
                                       const std::vector<keys::PublicKey>& trusted);

}  // namespace update::updater
