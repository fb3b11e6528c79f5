/*
 * Decides who may pair and keeps the paired devices, the one stored pairing request and the
 * pairing window in step. Methods change the state in memory and append effects such as save,
 * resolve and timers to one list, which the service carries out after the change, so nothing here
 * waits or touches the disk. A request either finds an open window and becomes a device at once,
 * or takes the single pending slot until a paired device approves or denies it or it expires.
 * Times are passed in as milliseconds, and a state begins with `boot`, which clears out stale
 * requests before the window is chosen.
 */
#include "server/pairing/state.hpp"

#include <algorithm>
#include <array>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/auth.hpp"
#include "server/pairing/secure.hpp"
#include "server/timefmt.hpp"

namespace pairing {

namespace {

constexpr const char* kStateLog = "vantrel_core::pairing::state";

// Milliseconds to whole seconds, rounded toward negative infinity.

}  // namespace

std::string_view reason_name(WindowReason reason) {
  switch (reason) {
    case WindowReason::FirstBoot: return "FirstBoot";
    case WindowReason::FailsafeReboot: return "FailsafeReboot";
    case WindowReason::LocalRequest: return "LocalRequest";
    case WindowReason::Boot: return "Boot";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "FirstBoot";
}

// Folds eight random bytes into one number, the first byte ending up highest: bytes 01, 02 at the
// end give ...0102.
std::uint64_t PairingState::random_seed() {
  std::array<std::uint8_t, 8> b{};
  secure::random_bytes(b);
  std::uint64_t s = 0;
  for (auto x : b) s = (s << 8) | x;
  return s;
}

std::size_t PairingState::PeerHash::operator()(const std::string& key) const {
  // FNV-1a over the key, started from the seed and finished with a mix.
  std::uint64_t h = seed ^ 0xcbf29ce484222325ull;
  // Read as unsigned char so that a byte above 0x7f is not sign-extended and does not flip all the
  // upper bits of the hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // A multiplication carries only upward, so the shifts bring the high bits down to where a hash
  // table may pick its bucket.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// The same client uuid always gives the same fingerprint, which is how a window bound to one
// client recognises it again.
std::string PairingState::fingerprint_of(std::string_view client_uuid) { return secure::sha256_hex(client_uuid); }

// A stored length of 0 counts like a missing one.
std::uint64_t PairingState::configured_window_seconds() const {
  const auto& s = core_.pairing_window_seconds;
  return s && *s != 0 ? *s : kDefaultWindowSeconds;
}

// The pointer leads into the device vector: adding or removing a device can make it dangle.
const state::Device* PairingState::find_device(std::string_view device_id) const {
  for (const auto& d : core_.paired_devices)
    if (d.device_id == device_id) return &d;
  return nullptr;
}

state::Device* PairingState::find_device_mut(std::string_view device_id) {
  for (auto& d : core_.paired_devices)
    if (d.device_id == device_id) return &d;
  return nullptr;
}

std::string PairingState::sign_for(const state::Device& device, std::int64_t now) const {
  return auth::sign(core_.secret, device.device_id, device.device_name, auth::seconds_floor(now));
}

// Turns false as soon as `token_collected` moves the token out, which frees the slot for other
// requests.
bool PairingState::holds_uncollected_token() const {
  const auto& p = core_.pending_pairing_request;
  return p && p->status == state::PendingStatus::approved && p->issued_token.has_value();
}

// Only a waiting request that has not run out survives a restart. With no devices the window opens
// for anyone; with devices and a surviving request it opens only for that request's fingerprint;
// with devices alone it stays closed.
PairingState PairingState::boot(state::CoreState core, std::int64_t now) {
  PairingState s(std::move(core));
  auto& pending = s.core_.pending_pairing_request;
  if (pending) {
    if (pending->status != state::PendingStatus::waiting) {
      pending.reset();
      s.effects.emplace_back(effect::Save{});
    } else if (auto at = timefmt::parse_iso(pending->expires_at); at && *at < now) {
      // An expiry equal to `now` does not get here, nor does one that cannot be parsed.
      pending.reset();
      s.effects.emplace_back(effect::Save{});
    }
  }
  // Relies on the cleanup above: `pending` is now either empty or still waiting.
  if (s.core_.paired_devices.empty()) {
    s.open_window(std::nullopt, WindowReason::FirstBoot, s.configured_window_seconds(), now);
  } else if (pending) {
    s.open_window(pending->fingerprint, WindowReason::FailsafeReboot, s.configured_window_seconds(), now);
    // An unreadable expiry gets a full lifetime counted from now, so the request still ends.
    const auto at = timefmt::parse_iso(pending->expires_at).value_or(now + kRequestLifetimeMs);
    s.effects.emplace_back(effect::ExpireAt{pending->request_id, at});
  }
  return s;
}

// Returns a copy, so the caller can go on using it however the device vector changes later.
// Callers add their own effects after these; a repeated Save costs nothing, as the service saves
// once per change.
state::Device PairingState::add_device(std::string_view name, std::string fingerprint, std::int64_t now,
                                       std::optional<std::string> approver) {
  state::Device d;
  d.device_id = secure::uuid_v4();
  d.device_name = std::string(name);
  d.issued_at = timefmt::iso(now);
  d.fingerprint = std::move(fingerprint);
  // Must be read before the push, after which the list is never empty. The first device is not
  // announced, for no other device exists to hear of it.
  const bool paired_before = !core_.paired_devices.empty();
  core_.paired_devices.push_back(d);
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  if (paired_before) effects.emplace_back(effect::NewDeviceAdded{NewDevice{d.device_id, d.device_name, std::move(approver)}});
  return d;
}

// With no paired devices `seconds` is ignored and the window has no expiry. An open window is
// replaced outright, its binding and expiry included.
void PairingState::open_window(std::optional<std::string> bound, WindowReason reason, std::uint64_t seconds,
                               std::int64_t now) {
  std::optional<std::int64_t> expiry;
  if (!core_.paired_devices.empty()) {
    // Lengths beyond what the clock can hold are held at its end.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX / 1000);
    const std::int64_t span = static_cast<std::int64_t>(std::min(seconds, limit)) * 1000;
    // Compared by subtraction because `now + span` itself could overflow. 60 s at now = 1,000,000
    // gives 1,060,000.
    expiry = now > INT64_MAX - span ? INT64_MAX : now + span;
    LOG_INFO(kStateLog, {{"reason", std::string(reason_name(reason))}}, "pairing window opened; expires in {}s",
             seconds);
  } else {
    LOG_INFO(kStateLog, {{"reason", std::string(reason_name(reason))}},
             "pairing window opened until the first device pairs");
  }
  window_.open = true;
  window_.expires_at = expiry;
  window_.bound_fingerprint = std::move(bound);
  // Opening again does not cancel an earlier close timer, so whoever handles the timer has to
  // check the expiry stored at that moment.
  if (expiry) effects.emplace_back(effect::CloseWindowAt{*expiry});
  effects.emplace_back(effect::Changed{});
}

// Closing a closed window adds no effect, so watchers are not woken for nothing.
void PairingState::close_window(std::string_view reason) {
  if (!window_.open) return;
  window_ = Window{};
  LOG_INFO(kStateLog, "pairing window closed ({})", reason);
  effects.emplace_back(effect::Changed{});
}

// Checks the expiry itself rather than relying on the close timer having run. A window expiring at
// 5000 admits at 4999 and refuses at 5000.
bool PairingState::window_admits(std::string_view fingerprint, std::int64_t now) const {
  if (!window_.open) return false;
  if (window_.expires_at && *window_.expires_at - now < 1) return false;
  return !window_.bound_fingerprint || *window_.bound_fingerprint == fingerprint;
}

// All refusals come before the first change, so a refused request neither counts toward the limits
// nor adds effects. After them the request either pairs at once or replaces the one in the pending
// slot.
PairingResult<RequestOutcome> PairingState::request_pairing(std::string_view device_name,
                                                            std::string_view client_uuid,
                                                            std::optional<std::string_view> peer,
                                                            std::int64_t now) {
  if (device_name.empty() || client_uuid.empty()) return std::unexpected(PairingError{PairingError::Kind::MissingFields});
  while (!request_times_.empty() && now - request_times_.front() >= kRequestWindowMs) request_times_.pop_front();
  // Times are appended in order, so dropping from the front leaves just the requests younger than
  // `kRequestWindowMs`. This limit is shared by all peers.
  if (request_times_.size() >= kRequestsPerMinute) return std::unexpected(PairingError{PairingError::Kind::RateLimited});
  std::string peer_key = peer ? std::string(*peer) : std::string();
  if (peer) {
    // A peer no longer remembered counts as new; a request without a peer skips this check.
    auto it = peer_last_.find(peer_key);
    if (it != peer_last_.end() && now - it->second < kPeerIntervalMs)
      return std::unexpected(PairingError{PairingError::Kind::RateLimited});
  }
  std::string fingerprint = fingerprint_of(client_uuid);
  // Settled before the Busy check, since an admitted request does not need the pending slot and
  // may pass while a token waits there.
  const bool admitted = window_admits(fingerprint, now);
  // An approved request keeps the token its device has not collected yet: a
  // new request must not take it away, so it waits for its turn.
  if (!admitted && holds_uncollected_token()) return std::unexpected(PairingError{PairingError::Kind::Busy});

  // `peer_order_` and `peer_last_` hold the same keys, the least recent in front. A known peer is
  // taken out first so that it does not push out another: with a full a, b, c, a request from b
  // gives a, c, b.
  if (peer) {
    if (auto pos = std::find(peer_order_.begin(), peer_order_.end(), peer_key); pos != peer_order_.end())
      peer_order_.erase(pos);
    if (peer_order_.size() >= kPeerMemory) {
      peer_last_.erase(peer_order_.front());
      peer_order_.pop_front();
    }
    peer_order_.push_back(peer_key);
    peer_last_[peer_key] = now;
  }
  request_times_.push_back(now);

  if (admitted) {
    state::Device d = add_device(device_name, std::move(fingerprint), now, std::nullopt);
    std::string token = sign_for(d, now);
    close_window("device-paired");
    auto& stored = core_.pending_pairing_request;
    // Pairing directly ends whatever request is stored, except an approved one whose token is
    // still to be collected.
    if (stored && !holds_uncollected_token()) {
      // The id is moved out first because the reset destroys the request that owns it.
      std::string id = std::move(stored->request_id);
      stored.reset();
      effects.emplace_back(effect::Save{});
      effects.emplace_back(effect::Resolve{std::move(id), Resolution{Resolution::Kind::Superseded, {}}});
    }
    return Paired{std::move(token), std::move(d.device_id)};
  }

  auto& stored = core_.pending_pairing_request;
  // A request already decided or expired had its Resolve then, so only a waiting one is told here.
  // The effect copies the id before the slot is overwritten.
  if (stored && stored->status == state::PendingStatus::waiting)
    effects.emplace_back(effect::Resolve{stored->request_id, Resolution{Resolution::Kind::Superseded, {}}});
  state::PendingRequest p;
  p.request_id = secure::uuid_v4();
  p.fingerprint = std::move(fingerprint);
  p.device_name = std::string(device_name);
  p.client_uuid = std::string(client_uuid);
  p.created_at = timefmt::iso(now);
  p.expires_at = timefmt::iso(now + kRequestLifetimeMs);
  p.status = state::PendingStatus::waiting;
  stored = p;
  // Read back from the stored text, so the timer uses the same instant that `boot` would after a
  // restart.
  const auto at = timefmt::parse_iso(p.expires_at).value_or(now + kRequestLifetimeMs);
  effects.emplace_back(effect::ExpireAt{p.request_id, at});
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  // Built before `p` is moved into the NewRequest effect.
  Pending outcome{p.request_id, p.expires_at};
  effects.emplace_back(effect::NewRequest{std::move(p)});
  return outcome;
}

// Shared gate of `approve` and `deny`. The approver is checked first, so an unpaired one learns
// nothing about the request. The pointer is good until the slot is reset or replaced.
PairingResult<state::PendingRequest*> PairingState::decidable(std::string_view request_id,
                                                             std::string_view approver_id) {
  if (!find_device(approver_id)) return std::unexpected(PairingError{PairingError::Kind::ApproverNotPaired});
  auto& stored = core_.pending_pairing_request;
  if (!stored || stored->request_id != request_id)
    return std::unexpected(PairingError{PairingError::Kind::NoMatchingRequest});
  if (stored->status != state::PendingStatus::waiting)
    return std::unexpected(PairingError{PairingError::Kind::NotWaiting, stored->status});
  return &*stored;
}

PairingResult<std::string> PairingState::approve(std::string_view request_id, std::string_view approver_id,
                                                 std::int64_t now) {
  auto found = decidable(request_id, approver_id);
  if (!found) return std::unexpected(found.error());
  state::PendingRequest* stored = *found;
  // `stored` stays valid here: only the device vector grows, not the pending slot.
  state::Device d = add_device(stored->device_name, stored->fingerprint, now, std::string(approver_id));
  std::string token = sign_for(d, now);
  // The token is kept with the request as well as sent to waiters, so a device that was not
  // waiting can still fetch it.
  stored->issued_token = token;
  stored->status = state::PendingStatus::approved;
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  effects.emplace_back(effect::Resolve{stored->request_id, Resolution{Resolution::Kind::Approved, std::move(token)}});
  // No status filter, so the purge also reaches a token already handed out.
  effects.emplace_back(effect::PurgeAt{stored->request_id, now + kApprovedPurgeMs, std::nullopt});
  return std::move(d.device_id);
}

PairingResult<void> PairingState::deny(std::string_view request_id, std::string_view approver_id, std::int64_t now) {
  auto found = decidable(request_id, approver_id);
  if (!found) return std::unexpected(found.error());
  state::PendingRequest* stored = *found;
  stored->status = state::PendingStatus::denied;
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  effects.emplace_back(effect::Resolve{stored->request_id, Resolution{Resolution::Kind::Denied, {}}});
  // Limited to denied, so this purge leaves handed-out tokens alone.
  effects.emplace_back(effect::PurgeAt{stored->request_id, now + kDeniedPurgeMs, state::PendingStatus::denied});
  return {};
}

// A timer that fires after a decision, or after another request took the slot, changes nothing.
// The expired request stays in the slot so that its status can still be read.
void PairingState::expire_pending(std::string_view request_id) {
  auto& stored = core_.pending_pairing_request;
  if (!stored || stored->request_id != request_id || stored->status != state::PendingStatus::waiting) return;
  stored->status = state::PendingStatus::expired;
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  effects.emplace_back(effect::Resolve{stored->request_id, Resolution{Resolution::Kind::Expired, {}}});
}

// Handed-out tokens are dropped before the slot is looked at, because after `token_collected` the
// slot is empty or holds another request and the function would return early.
void PairingState::purge_pending(std::string_view request_id, StatusFilter filter) {
  if (!filter || *filter == state::PendingStatus::approved)
    std::erase_if(handed_out_, [&](const HandedOut& h) { return h.request_id == request_id; });
  auto& stored = core_.pending_pairing_request;
  if (!stored || stored->request_id != request_id) return;
  if (filter && *filter != stored->status) return;
  stored.reset();
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
}

// Can be called for every reply that carries the token: after the first call the slot no longer
// matches and nothing happens. The token moves to `handed_out_`, which is not part of `core_` and
// so starts empty after a restart.
void PairingState::token_collected(std::string_view request_id) {
  auto& stored = core_.pending_pairing_request;
  if (!stored || stored->request_id != request_id || stored->status != state::PendingStatus::approved ||
      !stored->issued_token)
    return;
  handed_out_.push_back(HandedOut{std::move(stored->request_id), std::move(*stored->issued_token)});
  stored.reset();
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
}

std::optional<std::string> PairingState::handed_out_token(std::string_view request_id) const {
  for (const auto& h : handed_out_)
    if (h.request_id == request_id) return h.token;
  return std::nullopt;
}

// An unknown id is noticed by the unchanged size and adds no effects.
bool PairingState::revoke(std::string_view device_id, std::int64_t now) {
  auto& devices = core_.paired_devices;
  const auto before = devices.size();
  std::erase_if(devices, [&](const state::Device& d) { return d.device_id == device_id; });
  if (devices.size() == before) return false;
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  // Must follow the removal: `open_window` sees the empty list and leaves out the expiry, so a new
  // first device can pair whenever it comes.
  if (devices.empty()) open_window(std::nullopt, WindowReason::FirstBoot, configured_window_seconds(), now);
  return true;
}

std::optional<state::Device> PairingState::rename(std::string_view device_id, std::string name) {
  auto* d = find_device_mut(device_id);
  if (!d) return std::nullopt;
  d->device_name = std::move(name);
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  return *d;
}

// Without a registration this only removes the old one. All three keys are cleared first, so no
// earlier `push_token` or `push_environment` is left beside a new `push`.
bool PairingState::set_push_registration(std::string_view device_id, std::optional<json::Value> registration) {
  auto* d = find_device_mut(device_id);
  if (!d) return false;
  for (const char* key : {"push", "push_token", "push_environment"}) {
    if (auto it = d->extra.find(key); it != d->extra.end()) d->extra.erase(it);
  }
  if (registration) d->extra.insert_or_assign("push", std::move(*registration));
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  return true;
}

// Merges into the stored activity: a value sets its key, an empty optional removes it, other keys
// stay. Stored {a:1, b:2} with a removed and c set to 3 becomes {b:2, c:3}.
bool PairingState::set_activity_registration(
    std::string_view device_id, const std::vector<std::pair<std::string, std::optional<json::Value>>>& changes) {
  auto* d = find_device_mut(device_id);
  if (!d) return false;
  json::Value activity = json::Value::object();
  // Works on a copy; a stored value that is not an object counts as empty and is replaced.
  if (auto it = d->extra.find("activity"); it != d->extra.end() && it->second.is_object()) activity = it->second;
  for (const auto& [key, value] : changes) {
    if (value) {
      activity[key] = *value;
    } else {
      activity.erase(key);
    }
  }
  // An empty result removes the key instead of storing an empty object.
  if (activity.empty()) {
    if (auto it = d->extra.find("activity"); it != d->extra.end()) d->extra.erase(it);
  } else {
    d->extra.insert_or_assign("activity", std::move(activity));
  }
  effects.emplace_back(effect::Save{});
  effects.emplace_back(effect::Changed{});
  return true;
}

// The device is found by its fixed fingerprint, so repeated calls sign new tokens for one entry
// instead of adding more. `name` matters only when the entry is first made, and the window is not
// consulted.
std::string PairingState::local_app_token(std::string_view name, std::int64_t now) {
  for (const auto& d : core_.paired_devices)
    if (d.fingerprint == kLocalAppFingerprint) return sign_for(d, now);
  state::Device d = add_device(name, std::string(kLocalAppFingerprint), now, std::nullopt);
  return sign_for(d, now);
}

WindowState window_state_of(const Window& window, std::int64_t now) {
  WindowState s;
  if (!window.open) return s;
  // Same boundary as `window_admits`, so a window reported open is one that still admits.
  if (window.expires_at && *window.expires_at - now < 1) return s;
  s.open = true;
  if (window.expires_at) {
    s.expires_at = window.expires_at;
    // Rounded up, so an open window never shows 0: 1 ms and 1000 ms left both give 1, 1001 ms
    // gives 2.
    s.remaining_seconds = (*window.expires_at - now + 999) / 1000;
  }
  s.bound_fingerprint = window.bound_fingerprint;
  return s;
}

}  // namespace pairing
