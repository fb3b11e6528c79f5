/*
 * Checks for a newer release, downloads and verifies it, and passes it on to installation once
 * policy, time window and health gate agree. run() repeats tick(), which either starts a due check
 * or moves a staged update forward, and check_with() spawns download() when something has to be
 * fetched. An OperationPermit moves along that path, so these operations exclude one another. The
 * shared state is guarded by mutex_, which is released before each co_await, so what was read
 * before a wait may be out of date after it.
 */
#include "server/update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"
#include "server/timefmt.hpp"

namespace fs = std::filesystem;

namespace update::updater {

namespace updater_detail {

// Indexed by the numeric value of Phase, so the order must match the enumerators. The texts go out
// in the status JSON.
constexpr std::array<std::string_view, 8> kPhaseTexts{"idle",     "checking",   "downloading", "ready",
                                                      "waiting-for-idle", "installing", "failed", "needs-admin"};
// Limits given to the two fetches of a check, 1 MiB for the manifest and 4 KiB for its signature;
// both bodies are held in memory.
constexpr std::size_t kManifestLimit = 1'048'576;
constexpr std::size_t kSignatureLimit = 4096;

using Lock = rt::detail::UniqueLock;

// The digest in a manifest may use either letter case, while to_hex() writes lower case. Only
// ASCII letters are folded, so the locale plays no part.
bool hex_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each byte gives two digits, high half first: 0xA7 becomes a7.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// The file's bytes mapped read-only: verification reads them twice (digest
// and signature) without copying them into the heap.
struct Mapped {
  const char* data = nullptr;
  std::size_t size = 0;
  // A size of zero means there is nothing to unmap, as with an empty file, where data points at a
  // static byte. The object owns its mapping, so keep it a single local: a copy would unmap the
  // same range twice.
  ~Mapped() {
    if (data && size) ::munmap(const_cast<char*>(data), size);
  }
};

}  // namespace updater_detail

using namespace updater_detail;

std::string_view phase_text(Phase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

// The release store pairs with the acquire in try_permit(), so the next holder sees what this one
// wrote. A permit without an owner has nothing to give back.
OperationPermit::~OperationPermit() {
  if (owner_) owner_->store(false, std::memory_order_release);
}

// Returns a random delay from 0 up to, but not including, the bound; the early return for zero
// also avoids a remainder by zero. The bound must not be negative, since the cast would turn it
// into a huge number. Added to due times, the delay keeps installations with equal intervals from
// asking in step.
std::uint64_t jitter(Millis bound) {
  const auto ms = static_cast<std::uint64_t>(bound.count());
  if (ms == 0) return 0;
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  return r % ms;
}

// Tests the size, then the digest, then the signature, and stops at the first that fails. Trouble
// with reading comes back as kind io, which download() retries later, while a wrong size or digest
// counts against the release. The call reads the whole file and blocks, so download() runs it
// through spawn_blocking.
std::expected<void, Error> verify_file(const fs::path& file, const manifest::ComponentEntry& entry,
                                       const std::vector<keys::PublicKey>& trusted) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int saved = errno;
    ::close(fd);
    return std::unexpected(Error::io(std::error_code(saved, std::generic_category())));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // For an entry of 100 bytes, a file of 250 is reported as 101 and one of 40 as 40.
  if (length != entry.size) {
    ::close(fd);
    // As many bytes as a read of size + 1 would have found.
    return std::unexpected(Error::size_mismatch(entry.size, std::min(length, entry.size + 1)));
  }
  Mapped mapped;
  static const char empty = 0;
  // mmap refuses a length of zero, so an empty file gets a valid pointer to a static byte and goes
  // through the same digest and signature steps.
  if (length == 0) {
    mapped.data = &empty;
  } else {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int saved = errno;
      ::close(fd);
      return std::unexpected(Error::io(std::error_code(saved, std::generic_category())));
    }
    ::madvise(p, length, MADV_SEQUENTIAL);
    // The mapping outlives the descriptor, which can therefore be closed at once. From here the
    // destructor of mapped releases it on every way out.
    mapped.data = static_cast<const char*>(p);
    mapped.size = length;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(mapped.data, length, digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    // A digest call that fails says nothing about the content, so it is reported as io and leads
    // to a retry.
    return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)));
  }
  const std::string actual = to_hex(digest, digest_length);
  if (!hex_equal_ignoring_case(entry.sha256, actual)) {
    return std::unexpected(Error::sha256_mismatch(entry.sha256, actual));
  }
  // The signature is checked over the same mapping that was hashed, not over whatever the path may
  // name by now.
  return keys::verify(trusted, entry.key_id, entry.signature, std::string_view(mapped.data, length));
}

// Has three answers: an error when the manifest cannot be used, an empty optional when there is
// nothing to do, and otherwise the update to offer. An offered version equal to or lower than the
// installed one counts as nothing to do, so an old manifest does not cause a downgrade.
std::expected<std::optional<AvailableUpdate>, std::string> decide(const manifest::Manifest& m, Platform platform,
                                                                  const layout::Installed& installed, Channel asked) {
  // A valid signature does not say which channel was asked for: a signed beta manifest found at
  // the stable address must not pass as stable.
  if (m.channel != asked) {
    return std::unexpected(fmt::format("the {} manifest says it is {}", channel_name(asked), channel_name(m.channel)));
  }
  auto offered = manifest::version_of(m.version);
  if (!offered) return std::unexpected(offered.error().text());
  auto have = manifest::version_of(installed.version);
  if (!have) return std::unexpected(have.error().text());
  if (manifest::compare(*offered, *have) <= 0) return std::optional<AvailableUpdate>();
  auto list = manifest::components_to_update(m, platform, installed.list());
  if (!list) return std::unexpected(list.error().text());
  // Even a higher release number offers nothing when no component is left to replace.
  if (list->empty()) return std::optional<AvailableUpdate>();
  AvailableUpdate u{m.version, m.published_at, m.notes, {}};
  // The list points at its entries; they are copied here so that the update can outlive the
  // manifest.
  for (const auto& [component, entry] : *list) u.components.emplace_back(component, *entry);
  return std::optional<AvailableUpdate>(std::move(u));
}

// Loads the settings, adds failures the handover recorded and sets the first due time; no check
// starts here. settings_file_ is built from config_ and not from the moved parameter, so config_
// must stay declared before it.
Updater::Updater(Config config, std::shared_ptr<const clock::Clock> clock, fetch::HttpClient client,
                 std::optional<driver::DriverLink> link, std::shared_ptr<const handover::Handover> handover)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      client_(std::move(client)),
      settings_file_(config_.data_dir / "vantrel-update.json"),
      link_(std::move(link)),
      handover_(std::move(handover)),
      activity_(rt::watch::channel(std::optional<std::string>()).first),
      activity_keep_(activity_.subscribe()),
      outcome_sender_(rt::broadcast::channel<outcome::Outcome>(8).first) {
  Lock lock(mutex_);
  state_.settings = settings_file_.load();
  if (handover_) {
    for (auto& f : handover_->recorded_failures()) {
      // Keeps one entry per version. The merged list is only in memory at this point and reaches
      // the file with the next save.
      if (!state_.settings.has_failed(f.version)) state_.settings.failed.push_back(std::move(f));
    }
  }
  const auto now = clock_->now();
  std::optional<std::int64_t> last;
  if (state_.settings.last_check) last = timefmt::parse_iso(*state_.settings.last_check);
  // The due time counts from the last recorded check and not from start-up, so restarts do not
  // push it back. If it passed while the program was down, the check is due at the first tick.
  if (last) {
    state_.next_check = *last + config_.check_every.count() + static_cast<std::int64_t>(jitter(config_.check_jitter));
  } else {
    state_.next_check = now.ms + static_cast<std::int64_t>(jitter(config_.first_check_jitter));
  }
  LOG_DEBUG("vantrel_core::update::updater", "next update check at {}", timefmt::iso(state_.next_check));
  // A platform must be named even if none is known. The fallback does not enable updates, because
  // check_with() and unmanaged_reason() look at config_.platform itself.
  state_.installed = layout::installed(config_.layout, config_.platform.value_or(Platform::linux_x64), config_.version);
  if (const auto* u = std::get_if<layout::Unmanaged>(&config_.layout)) {
    LOG_INFO("vantrel_core::update::updater", "updates: checked, never installed here ({})", u->reason);
  }
}

std::shared_ptr<Updater> Updater::make(Config config, std::shared_ptr<const clock::Clock> clock,
                                       fetch::HttpClient client, std::optional<driver::DriverLink> link,
                                       std::shared_ptr<const handover::Handover> handover) {
  return std::make_shared<Updater>(std::move(config), std::move(clock), std::move(client), std::move(link),
                                   std::move(handover));
}

// A missing platform takes precedence over the layout's own reason. A value here keeps
// check_with() from downloading and tick() from installing; with a known platform, checks still
// run and report what is available.
std::optional<std::string> Updater::unmanaged_reason() const {
  if (!config_.platform) return std::string("no updates are published for this system");
  if (const auto* u = std::get_if<layout::Unmanaged>(&config_.layout)) return u->reason;
  return std::nullopt;
}

// Does not wait: while another operation holds the permit the caller gets nullopt and has to come
// back later. The flag is cleared by the destructor of the permit.
std::optional<OperationPermit> Updater::try_permit() {
  bool expected = false;
  if (!permit_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  return OperationPermit(permit_);
}

fs::path Updater::staging() const { return config_.data_dir / "update" / "staging"; }

std::string Updater::manifest_url(Channel channel) const {
  return fmt::format("{}/v1/channels/{}/manifest.json", config_.base_url, channel_name(channel));
}

// Returns a copy, so the caller can read it without the lock while the updater moves on.
State Updater::snapshot() const {
  Lock lock(mutex_);
  return state_;
}

json::Value Updater::status() const {
  Lock lock(mutex_);
  return status_locked();
}

// The caller must hold mutex_. Values that are absent are written as null and not left out, so
// readers find the same top-level keys in each state.
json::Value Updater::status_locked() const {
  const auto& s = state_.settings;
  json::Value out = json::Value::object();
  if (state_.available) {
    const auto& a = *state_.available;
    json::Value components = json::Value::object();
    for (const auto& [component, entry] : a.components) components[std::string(component_name(component))] = entry.version;
    json::Value notes = json::Value::object();
    for (const auto& [k, v] : a.notes) notes[k] = v;
    out["available"] = json::Value{{"components", components},
                                   {"notes", notes},
                                   {"previouslyFailed", s.has_failed(a.version)},
                                   {"publishedAt", a.published_at},
                                   {"version", a.version}};
  } else {
    out["available"] = nullptr;
  }
  out["channel"] = std::string(channel_name(s.channel));
  json::Value installed_components = json::Value::object();
  for (const auto& [component, version] : state_.installed.components) {
    installed_components[std::string(component_name(component))] = version;
  }
  out["installed"] = json::Value{{"components", installed_components}, {"version", state_.installed.version}};
  out["lastCheck"] = s.last_check ? json::Value(*s.last_check) : json::Value(nullptr);
  out["lastError"] = state_.last_error ? json::Value(*state_.last_error) : json::Value(nullptr);
  if (s.failed.empty()) {
    out["lastFailure"] = nullptr;
  } else {
    // New failures go to the back of the list, so the last entry is the latest.
    const auto& f = s.failed.back();
    out["lastFailure"] = json::Value{{"at", f.at}, {"reason", f.reason}, {"version", f.version}};
  }
  const auto reason = unmanaged_reason();
  out["layout"] = reason ? "unmanaged" : "managed";
  out["platform"] = config_.platform ? json::Value(std::string(platform_name(*config_.platform))) : json::Value(nullptr);
  out["policy"] = std::string(settings::policy_name(s.policy));
  out["quietMinutes"] = s.quiet_minutes;
  out["state"] = std::string(phase_text(state_.phase));
  out["unmanagedReason"] = reason ? json::Value(*reason) : json::Value(nullptr);
  if (state_.waiting_for) {
    out["waitingFor"] = json::Value{{"code", std::string(gate::code(*state_.waiting_for))},
                                    {"message", std::string(gate::message(*state_.waiting_for))}};
  } else {
    out["waitingFor"] = nullptr;
  }
  out["window"] = json::Value{{"end", settings::hhmm(s.window.end)}, {"start", settings::hhmm(s.window.start)}};
  return out;
}

// The caller must hold mutex_. A failed save is only logged; the settings in memory stay in force
// and go out whole with the next save.
void Updater::save_settings_locked() {
  if (auto saved = settings_file_.save(state_.settings); !saved) {
    LOG_WARN("vantrel_core::update::updater", "cannot save the update settings: {}", saved.error().chain());
  }
}

// Every given value is parsed before the lock is taken, so one bad value refuses the whole change.
// Members that are not given keep their setting.
std::expected<json::Value, std::string> Updater::change_settings(const settings::SettingsChange& change) {
  std::optional<settings::Policy> policy;
  if (change.policy) {
    auto p = settings::policy_from_str(*change.policy);
    if (!p) return std::unexpected(std::move(p.error()));
    policy = *p;
  }
  std::optional<Channel> channel;
  if (change.channel) {
    if (*change.channel == "stable") {
      channel = Channel::stable;
    } else if (*change.channel == "beta") {
      channel = Channel::beta;
    } else {
      return std::unexpected(Error::malformed("unknown channel " + *change.channel).text());
    }
  }
  std::optional<settings::Window> window;
  if (change.window) {
    auto w = settings::window_of(change.window->start, change.window->end);
    if (!w) return std::unexpected(std::move(w.error()));
    window = *w;
  }
  Lock lock(mutex_);
  settings::Settings copy = state_.settings;
  if (policy) copy.policy = *policy;
  if (window) copy.window = *window;
  // Naming the current channel again is no change and must not discard a staged update.
  const bool channel_changes = channel && *channel != copy.channel;
  if (channel_changes) copy.channel = *channel;
  // The state follows only a change that reached the file: a refused save
  // leaves the settings and the state as they were.
  if (auto saved = settings_file_.save(copy); !saved) {
    return std::unexpected("cannot save the update settings: " + saved.error().chain());
  }
  state_.settings = std::move(copy);
  if (channel_changes) {
    // What was found belongs to the old channel. Setting the due time to now lets the next tick
    // check the new one, unless the policy is off.
    state_.available.reset();
    state_.next_check = clock_->now().ms;
    // A check or download in progress writes the phase itself when it ends, so those phases are
    // left alone here.
    if (state_.phase == Phase::ready || state_.phase == Phase::waiting_for_idle) {
      state_.staged.reset();
      state_.waiting_for.reset();
      state_.phase = Phase::idle;
    }
  }
  return status_locked();
}

// Fetches and verifies the manifest without the lock, then settles the outcome in one locked step.
// The permit is released on return or moved into the download, so no other operation slips in
// between. With manual set, a version that failed before may be fetched again. self keeps the
// updater alive across the waits.
boost::asio::awaitable<void> Updater::check_with(std::shared_ptr<Updater> self, OperationPermit permit, bool manual) {
  constexpr const char* kTarget = "vantrel_core::update::updater";
  if (!self->config_.platform) {
    Lock lock(self->mutex_);
    self->state_.last_error = "no updates are published for this system";
    co_return;
  }
  Channel channel;
  Phase before;
  {
    Lock lock(self->mutex_);
    // Copied once, so that the address and the later comparison in decide() agree even if the
    // setting changes during the fetch.
    channel = self->state_.settings.channel;
    // The check hides the earlier phase, which has to come back if the check fails or finds the
    // version already staged.
    before = self->state_.phase;
    self->state_.phase = Phase::checking;
    self->state_.waiting_for.reset();
  }
  const std::string url = self->manifest_url(channel);
  std::optional<std::string> failure;
  std::optional<manifest::Manifest> verified;
  auto manifest_fetch = self->client_.get_bytes(url, kManifestLimit);
  auto manifest_bytes = co_await std::move(manifest_fetch);
  if (!manifest_bytes) {
    failure = "manifest: " + manifest_bytes.error().text();
  } else {
    const std::string sig_url = url + ".sig";
    auto sig_fetch = self->client_.get_bytes(sig_url, kSignatureLimit);
    auto sig_bytes = co_await std::move(sig_fetch);
    if (!sig_bytes) {
      failure = "manifest signature: " + sig_bytes.error().text();
    } else if (auto m = manifest::verify_manifest(*manifest_bytes, *sig_bytes, self->config_.keys); !m) {
      failure = "manifest: " + m.error().text();
    } else {
      verified = std::move(*m);
      Lock lock(self->mutex_);
      // Kept byte for byte, because the signature covers exactly these bytes; download() writes
      // the pair into the staging folder.
      self->state_.verified_manifest = std::make_pair(std::move(*manifest_bytes), std::move(*sig_bytes));
    }
  }
  const auto now = self->clock_->now();
  std::optional<AvailableUpdate> to_download;
  {
    Lock lock(self->mutex_);
    auto& st = self->state_;
    // This is the time of the attempt, so a failed check counts as well. The constructor bases the
    // due time on it after a restart.
    st.settings.last_check = timefmt::iso(now.ms);
    self->save_settings_locked();
    std::expected<std::optional<AvailableUpdate>, std::string> decision = std::optional<AvailableUpdate>();
    // verified holds a value only when there is no failure, so this test also guards the
    // dereference.
    if (!failure) {
      decision = decide(*verified, *self->config_.platform, st.installed, channel);
      if (!decision) failure = decision.error();
    }
    if (failure) {
      LOG_WARN(kTarget, "update check failed, retrying later: {}", *failure);
      st.last_error = *failure;
      // A failed check does not lose a staged update: ready goes back to ready, while checking and
      // failed become idle.
      st.phase = before == Phase::checking || before == Phase::failed ? Phase::idle : before;
      st.next_check = now.ms + self->config_.retry_after.count();
      LOG_DEBUG(kTarget, "next update check at {}", timefmt::iso(st.next_check));
      co_return;
    }
    if (!*decision) {
      // Nothing newer is offered any more, so an update staged by an earlier check is dropped too.
      st.available.reset();
      st.staged.reset();
      st.last_error.reset();
      st.phase = Phase::idle;
    } else {
      AvailableUpdate& u = **decision;
      const bool failed_before = st.settings.has_failed(u.version);
      // An unmanaged installation hears of updates without fetching them. A version on the failure
      // list is fetched again only by a manual check.
      bool skip_download = self->unmanaged_reason().has_value() || (failed_before && !manual);
      if (!failed_before || manual) {
        LOG_INFO(kTarget, "update {} available", u.version);
      } else {
        LOG_INFO(kTarget, "update {} failed before; waiting for a newer one", u.version);
      }
      bool keep_error = false;
      if (st.staged && st.staged->version == u.version) {
        skip_download = true;
        // This version is already downloaded and verified, so the check only restores where it
        // stood. For needs_admin the last error is kept too, as tick() stored the reason there.
        if (before == Phase::waiting_for_idle || before == Phase::installing || before == Phase::needs_admin) {
          st.phase = before;
          keep_error = before == Phase::needs_admin;
        } else {
          st.phase = Phase::ready;
        }
      } else {
        st.phase = Phase::idle;
      }
      if (!keep_error) st.last_error.reset();
      if (!skip_download) {
        // The older staged update must go first, because download() deletes its folder.
        st.staged.reset();
        st.phase = Phase::downloading;
        // A copy, since u itself is moved into available just below.
        to_download = u;
      }
      st.available = std::move(u);
    }
    st.next_check = now.ms + self->config_.check_every.count() +
                    static_cast<std::int64_t>(jitter(self->config_.check_jitter));
    LOG_DEBUG(kTarget, "next update check at {}", timefmt::iso(st.next_check));
  }
  if (to_download) {
    // Not awaited: the check ends here while the download goes on holding the permit.
    auto task = download(self, std::move(*to_download), std::move(permit));
    rt::spawn(std::move(task));
  }
}

// Brings each component into the folder of its version, verifies it and records one of three
// outcomes: ready, refused and listed as failed, or to be retried. An empty failure means all went
// well so far, and refused tells the two kinds of failure apart. The arguments are taken by value
// because the coroutine outlives the check that spawned it.
boost::asio::awaitable<void> Updater::download(std::shared_ptr<Updater> self, AvailableUpdate update,
                                               OperationPermit permit) {
  constexpr const char* kTarget = "vantrel_core::update::updater";
  (void)permit;  // held until the outcome is written
  const std::string& v = update.version;
  const fs::path folder = self->staging() / v;
  std::optional<std::string> failure;
  bool refused = false;
  std::vector<StagedComponent> staged;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) failure = fmt::format("{}: {}", folder.string(), ec.message());
  if (!failure) {
    Lock lock(self->mutex_);
    if (self->state_.verified_manifest) {
      // m and s refer into the shared state, so the lock is held until both are written.
      const auto& [m, s] = *self->state_.verified_manifest;
      if (auto written = windows_task::stage_manifest(folder, m, s); !written) {
        failure = fmt::format("{}: {}", folder.string(), written.error().chain());
      }
    }
  }
  if (!failure) {
    // Other releases' folders go; a partly downloaded V stays for its resume.
    std::error_code lec;
    for (fs::directory_iterator it(self->staging(), lec), end; !lec && it != end; it.increment(lec)) {
      if (it->path().filename() == v) continue;
      std::error_code tec;
      // symlink_status does not follow links, so a link is removed itself and its target stays
      // untouched. Errors are passed over, since leftovers do not stop the download.
      const auto status = it->symlink_status(tec);
      if (tec) continue;
      if (fs::is_symlink(status)) {
        fs::remove(it->path(), tec);
      } else if (fs::is_directory(status)) {
        fs::remove_all(it->path(), tec);
      }
    }
  }
  for (std::size_t i = 0; !failure && i < update.components.size(); ++i) {
    const auto& [component, entry] = update.components[i];
    const std::string name(component_name(component));
    const fs::path final_path = folder / name;
    fs::path part_path = final_path;
    // Fetching under another name and renaming afterwards keeps half a file from standing under
    // the final name.
    part_path += ".part";
    std::error_code sec;
    (void)fs::symlink_status(final_path, sec);
    // A missing file sets the error and is fetched. One already under its final name is not
    // fetched again, but it still goes through verification below.
    if (sec) {
      auto fetching = self->client_.download(entry.url, part_path, entry.size);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        failure = fmt::format("{}: {}", name, fetched.error().text());
        break;
      }
      std::error_code rec;
      fs::rename(part_path, final_path, rec);
      if (rec) {
        failure = fmt::format("{}: {}", final_path.string(), rec.message());
        break;
      }
    }
    // The closure owns copies of all it needs, so it does not depend on this coroutine's variables
    // while it runs elsewhere.
    auto checking = [final_path, entry = entry, keys = self->config_.keys] { return verify_file(final_path, entry, keys); };
    auto checked = co_await rt::spawn_blocking(std::move(checking));
    if (!checked) {
      // A fault of the content refuses the release; a local fault (the file
      // cannot be read, the key of this build is unusable) is retried later.
      const auto kind = checked.error().kind();
      const bool content_fault = kind != Error::Kind::io && kind != Error::Kind::malformed;
      if (content_fault) {
        std::error_code dec;
        // A file under its final name is not fetched again, so a bad one left here would fail each
        // later attempt as well.
        fs::remove(final_path, dec);
      }
      failure = fmt::format("{}: {}", name, checked.error().text());
      refused = content_fault;
      break;
    }
    staged.push_back(StagedComponent{component, entry.version, final_path});
  }
  const auto now = self->clock_->now();
  if (!failure) {
    LOG_INFO(kTarget, "update {} downloaded and verified", v);
    Lock lock(self->mutex_);
    // Set only after the last component has passed, so a staged update is always complete.
    self->state_.staged = ReadyUpdate{v, std::move(staged)};
    self->state_.phase = Phase::ready;
    self->state_.last_error.reset();
  } else if (refused) {
    LOG_ERROR(kTarget, "update {} refused: {}", v, *failure);
    Lock lock(self->mutex_);
    // The entry keeps automatic checks from fetching this version again, and saving it carries
    // that over a restart.
    self->state_.settings.record_failure(v, *failure, timefmt::iso(now.ms));
    self->save_settings_locked();
    self->state_.last_error = *failure;
    self->state_.phase = Phase::failed;
  } else {
    LOG_WARN(kTarget, "update {} download failed, retrying later: {}", v, *failure);
    Lock lock(self->mutex_);
    self->state_.last_error = *failure;
    self->state_.phase = Phase::idle;
    // No failure is recorded here, so the check that falls due after retry_after can start the
    // same download again.
    self->state_.next_check = now.ms + self->config_.retry_after.count();
    LOG_DEBUG(kTarget, "next update check at {}", timefmt::iso(self->state_.next_check));
  }
}

// Takes one step, working from copies made under the lock. A due check comes first and ends the
// tick, since it may change what is staged. Otherwise the staged update must pass the admin
// question, then policy, hold and window, then the permit and the health gate. A step that refuses
// just returns, and the next tick starts afresh.
boost::asio::awaitable<void> Updater::tick(std::shared_ptr<Updater> self) {
  const auto now = self->clock_->now();
  settings::Policy policy;
  settings::Window window;
  std::int64_t next_check;
  std::optional<ReadyUpdate> staged;
  bool hold = false;
  {
    Lock lock(self->mutex_);
    auto& st = self->state_;
    if (st.phase == Phase::installing) co_return;
    staged = st.staged;
    // A version on the failure list can still be staged through a manual check; the hold keeps it
    // from being installed automatically.
    hold = (staged && st.settings.has_failed(staged->version)) || now.ms < st.install_not_before;
    policy = st.settings.policy;
    window = st.settings.window;
    next_check = st.next_check;
  }
  if (policy != settings::Policy::off && now.ms >= next_check) {
    // If the permit is taken, the check stays due and the tick goes on to the staged update.
    if (auto permit = self->try_permit()) {
      auto checking = check_with(self, std::move(*permit), false);
      co_await std::move(checking);
      co_return;
    }
  }
  if (!staged) co_return;
  const auto admin = self->needs_admin(staged->components);
  {
    Lock lock(self->mutex_);
    auto& st = self->state_;
    // The admin question is asked anew at each tick, so the phase returns to ready once the
    // obstacle is gone.
    if (!admin && st.phase == Phase::needs_admin) {
      st.phase = Phase::ready;
      st.last_error.reset();
    } else if (admin && (st.phase == Phase::ready || st.phase == Phase::waiting_for_idle ||
                         st.phase == Phase::needs_admin)) {
      st.phase = Phase::needs_admin;
      st.waiting_for.reset();
      st.last_error = *admin;
    }
  }
  if (admin) co_return;
  if (policy != settings::Policy::automatic || hold || self->unmanaged_reason() || !window.contains(now.minute)) {
    Lock lock(self->mutex_);
    // Outside the window, or under another policy, the update no longer waits for idle, so it is
    // shown as ready again.
    if (self->state_.phase == Phase::waiting_for_idle) {
      self->state_.phase = Phase::ready;
      self->state_.waiting_for.reset();
    }
    co_return;
  }
  // Taken before the health question, so that no other operation can start while the answer is
  // awaited.
  auto permit = self->try_permit();
  if (!permit) co_return;
  auto asking = self->gate_health();
  auto health = co_await std::move(asking);
  const auto quiet = self->quiet();
  // Without a health answer the gate gets a null pointer and still gives the decision.
  const auto blocker = gate::evaluate(health ? &*health : nullptr, now.ms, quiet);
  if (blocker) {
    Lock lock(self->mutex_);
    // Only a staged update still current waits; a channel change meanwhile forgot it.
    if (self->state_.staged && self->state_.staged->version == staged->version) {
      self->state_.phase = Phase::waiting_for_idle;
      self->state_.waiting_for = *blocker;
    }
    co_return;
  }
  {
    Lock lock(self->mutex_);
    // The state was unlocked during the health question, so the staged update may be gone or
    // replaced by another version. The local copy alone would not show that.
    if (!self->state_.staged || self->state_.staged->version != staged->version) co_return;
    self->state_.waiting_for.reset();
    // Set under the same lock as the test above, so a channel change cannot come between them.
    // Ticks return at once while this phase lasts.
    self->state_.phase = Phase::installing;
    self->state_.quiet_waived = false;
  }
  auto installing = install_with(self, std::move(*staged), std::move(*permit));
  co_await std::move(installing);
}

// The pause starts only after a tick has ended, so the ticks of this loop do not overlap. Shutdown
// is looked at during the pause, and a tick in progress is finished first.
boost::asio::awaitable<void> Updater::run(std::shared_ptr<Updater> self, rt::watch::Receiver<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::spawn(settle_install(self));
  for (;;) {
    auto ticking = tick(self);
    co_await std::move(ticking);
    auto sleeping = rt::sleep_for(self->config_.tick);
    auto changed = shutdown.changed();
    // The operator resumes with whichever finishes first and cancels the other. Index 0 is the
    // timer and index 1 the shutdown receiver, whose change ends the loop whatever value it
    // carries.
    auto first = co_await (std::move(sleeping) || std::move(changed));
    if (first.index() == 1) co_return;
  }
}

}  // namespace update::updater
