#pragma once
// The pairing state machine: every decision about whom the server trusts.
//
// It is synchronous and has no side effects of its own: no I/O, no clock (every
// operation is given the time, milliseconds since the Unix epoch), no lock.
// Each operation changes the state in memory and appends `Effect` values that
// say what must follow; `PairingService` runs the operations under its state
// lock, takes the effects out, saves the state file when asked and carries out
// the rest after releasing the lock. Nobody else touches a `PairingState`.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/fwd.hpp"
#include "server/pairing/state_file.hpp"

namespace pairing {

// Why a window opens; logged as the field `reason`, not kept.
enum class WindowReason : std::uint8_t {
  FirstBoot,       // no device is paired: open, without expiry, until one pairs
  FailsafeReboot,  // at boot, bound to the request that was waiting before the restart
  LocalRequest,    // asked for by a process on the same machine
  Boot,            // the start-up's window of --pairing-at-boot
};
std::string_view reason_name(WindowReason reason);

// The outcome a call waiting on a pairing request receives.
struct Resolution {
  enum class Kind : std::uint8_t { Approved, Denied, Expired, Superseded };
  Kind kind;
  std::string token;  // Approved only: the new device's token

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// A device has paired; the devices paired before are to be told.
struct NewDevice {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> approved_by;  // the approving device's id; none when a window let it in

  friend bool operator==(const NewDevice&, const NewDevice&) = default;
};

// What a purge timer removes: a request of any status, or of one status.
using StatusFilter = std::optional<state::PendingStatus>;

namespace effect {
struct Save {};                                          // write the state file
struct Changed {};                                       // wake the change watchers
struct CloseWindowAt { std::int64_t at; };               // close then if expired by then
struct ExpireAt { std::string request_id; std::int64_t at; };
struct PurgeAt { std::string request_id; std::int64_t at; StatusFilter filter; };
struct Resolve { std::string request_id; Resolution resolution; };
struct NewRequest { state::PendingRequest request; };    // logged: a request awaits approval
struct NewDeviceAdded { NewDevice device; };             // logged and broadcast
}  // namespace effect

using Effect = std::variant<effect::Save, effect::Changed, effect::CloseWindowAt, effect::ExpireAt,
                            effect::PurgeAt, effect::Resolve, effect::NewRequest, effect::NewDeviceAdded>;

// The refusals of the operations. Suggested answers of the HTTP routes:
//   MissingFields      400 {"error": "deviceName and clientUUID are required"}
//   RateLimited        429 {"error": "rate limit exceeded"}
//   Busy               429 {"error": kBusyText}: a request approved a moment
//                      ago still holds the token its device has not collected
//                      yet; the new client is to try again later
//   ApproverNotPaired  403 {"error": "approver not paired"}
//   NoMatchingRequest  404 {"error": "no matching pending request"}
//   NotWaiting         409 {"error": "cannot {verb} request in status {status word}"}
struct PairingError {
  enum class Kind : std::uint8_t { MissingFields, RateLimited, Busy, ApproverNotPaired, NoMatchingRequest, NotWaiting };
  Kind kind;
  state::PendingStatus status = state::PendingStatus::waiting;  // NotWaiting only

  friend bool operator==(const PairingError&, const PairingError&) = default;
};

// What a request refused as `Busy` is told.
inline constexpr std::string_view kBusyText =
    "pairing is busy: an approved device has not collected its token yet; try again once it has, "
    "or in at most 5 minutes";

template <class T>
using PairingResult = std::expected<T, PairingError>;

// The successful result of `request_pairing`.
struct Paired {
  std::string token;
  std::string device_id;
};
struct Pending {
  std::string request_id;
  std::string expires_at;  // ISO 8601 text
};
using RequestOutcome = std::variant<Paired, Pending>;

// The pairing window as it stands (not saved).
struct Window {
  bool open = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> bound_fingerprint;
};

class PairingState {
 public:
  static constexpr std::size_t kRequestsPerMinute = 30;
  static constexpr std::int64_t kRequestWindowMs = 60'000;
  static constexpr std::int64_t kPeerIntervalMs = 10'000;
  static constexpr std::size_t kPeerMemory = 1024;
  static constexpr std::int64_t kRequestLifetimeMs = 1'800'000;
  static constexpr std::int64_t kApprovedPurgeMs = 300'000;
  static constexpr std::int64_t kDeniedPurgeMs = 30'000;
  static constexpr std::uint64_t kDefaultWindowSeconds = 120;
  static constexpr std::string_view kLocalAppFingerprint = "local-app";

  // The running state from the loaded record: a finished or lapsed request is
  // dropped; with no device the window opens until one pairs; with devices and
  // a surviving waiting request the window opens bound to that request.
  static PairingState boot(state::CoreState core, std::int64_t now);

  void open_window(std::optional<std::string> bound, WindowReason reason, std::uint64_t seconds, std::int64_t now);
  void close_window(std::string_view reason);

  // A new device asks to pair; `peer` is the peer's IP address as text.
  PairingResult<RequestOutcome> request_pairing(std::string_view device_name, std::string_view client_uuid,
                                                std::optional<std::string_view> peer, std::int64_t now);
  // A paired device approves the waiting request; gives the new device's id
  // (the token reaches the waiting device through `Resolve`).
  PairingResult<std::string> approve(std::string_view request_id, std::string_view approver_id, std::int64_t now);
  PairingResult<void> deny(std::string_view request_id, std::string_view approver_id, std::int64_t now);
  void expire_pending(std::string_view request_id);
  void purge_pending(std::string_view request_id, StatusFilter filter);
  // A reply carrying the token of the approved request has been made (by the
  // status or the wait route): the request leaves its place, so that a new
  // client may ask, but its token stays readable by `handed_out_token` until
  // the request's purge, since a reply can still be lost on its way.
  void token_collected(std::string_view request_id);
  // The token of an approved request that left its place after a reply
  // carried it, until the request is purged.
  std::optional<std::string> handed_out_token(std::string_view request_id) const;

  bool revoke(std::string_view device_id, std::int64_t now);
  std::optional<state::Device> rename(std::string_view device_id, std::string name);
  bool set_push_registration(std::string_view device_id, std::optional<json::Value> registration);
  bool set_activity_registration(std::string_view device_id,
                                 const std::vector<std::pair<std::string, std::optional<json::Value>>>& changes);
  // A fresh token of the local menu-bar app's device (fingerprint "local-app"),
  // made the first time under `name`.
  std::string local_app_token(std::string_view name, std::int64_t now);

  state::Device add_device(std::string_view name, std::string fingerprint, std::int64_t now,
                           std::optional<std::string> approver);

  const state::CoreState& core() const { return core_; }
  const Window& window() const { return window_; }
  // `pairing_window_seconds` when set and not 0, else 120.
  std::uint64_t configured_window_seconds() const;
  const state::Device* find_device(std::string_view device_id) const;

  // The consequences of the operations since they were last taken.
  std::vector<Effect> effects;

  // SHA-256 of the client UUID's bytes, 64 lower-case hex digits.
  static std::string fingerprint_of(std::string_view client_uuid);

 private:
  explicit PairingState(state::CoreState core) : core_(std::move(core)) {}
  state::Device* find_device_mut(std::string_view device_id);
  bool window_admits(std::string_view fingerprint, std::int64_t now) const;
  std::string sign_for(const state::Device& device, std::int64_t now) const;
  bool holds_uncollected_token() const;
  // The waiting request `request_id` that a paired device `approver_id` may
  // approve or deny, or why there is none.
  PairingResult<state::PendingRequest*> decidable(std::string_view request_id, std::string_view approver_id);

  state::CoreState core_;
  Window window_;
  std::deque<std::int64_t> request_times_;
  // Keyed by a per-process random seed, so that peers cannot choose colliding keys.
  struct PeerHash {
    std::uint64_t seed;
    std::size_t operator()(const std::string& key) const;
  };
  std::unordered_map<std::string, std::int64_t, PeerHash> peer_last_{16, PeerHash{random_seed()}};
  static std::uint64_t random_seed();
  std::deque<std::string> peer_order_;
  // Approved requests whose token a reply carried, until their purge (not
  // saved: a restart drops approved requests). At most one per admitted
  // request of the last 5 minutes, so the rate limits bound it.
  struct HandedOut {
    std::string request_id;
    std::string token;
  };
  std::vector<HandedOut> handed_out_;
};

// The window as the routes and the service report it, read at `now`: a window
// whose expiry is less than 1 ms ahead reads as closed.
struct WindowState {
  bool open = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> remaining_seconds;  // (expiry - now + 999) / 1000
  std::optional<std::string> bound_fingerprint;
};
WindowState window_state_of(const Window& window, std::int64_t now);

}  // namespace pairing
