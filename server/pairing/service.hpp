#pragma once
// The pairing service: the one shared owner of the pairing state while the
// server runs. Made once by `run::start`, shared as std::shared_ptr by the
// route table's state and the other services.
//
// For the HTTP layer:
// - Token check of every request: `authenticate(token)` with the token that
//   `auth::request_token` / `auth::socket_token` found. It never waits for the
//   state lock or for a disk sync: it reads a snapshot (secret and devices)
//   that `mutate` publishes after each save. A revoked device is refused from
//   the moment its revocation is saved.
// - Every change goes through `mutate`, for instance
//       auto outcome = pairing->mutate([&](pairing::PairingState& s, std::int64_t now) {
//         return s.request_pairing(name, uuid, peer_ip, now);
//       });
//   The change runs under the pairing state lock with the service clock's
//   `now`; read what the reply needs inside the change (the window just
//   opened: `pairing::window_state_of(s.window(), now)`). At most one save of
//   the state file follows, still under the lock; a failed save is logged
//   ("cannot save {}: {}") and never changes the result. Then the effects run
//   (timers, waiters, the change watch, the new-device broadcast). Do not call
//   the service from inside a change: the lock is not re-entrant.
// - Reads under the lock: `inspect` (for example the stored window length),
//   `devices`, `pending`, `server_id`, `window_state`, `request_status`.
// - POST /api/pair/request: `request_pairing` stores the request and, when it
//   waits, registers a one-shot receiver of its `Resolution` in the same step
//   under the lock, so no decision is missed, not even a newer request's
//   superseding it at once. `wait_on_request(id)` does the same for a request
//   stored before.
//   Await the receiver for at most 60 s; a closed channel counts as no
//   decision. Once a reply carrying the approved token has been made (the
//   wait or GET /api/pair/status), call
//       mutate([&](auto& s, auto) { s.token_collected(id); });
//   which frees the place for the next request (see PairingError::Busy); the
//   token stays readable through `request_status` until the request's purge,
//   however often it is read, for the reply may not reach the device.
//
// Must be started on a runtime thread: its timers run as runtime tasks and
// hold only a weak reference, so they end without effect once the service is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/pairing/state.hpp"
#include "server/pairing/state_file.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/watch.hpp"

namespace pairing {

// The state of a request as GET /api/pair/status reports it.
struct RequestStatus {
  enum class Kind : std::uint8_t { unknown, waiting, approved, denied, expired, superseded };
  Kind kind = Kind::unknown;
  std::optional<std::string> token;  // approved only

  friend bool operator==(const RequestStatus&, const RequestStatus&) = default;
};
// "unknown", "waiting", "approved", "denied", "expired", "superseded".
std::string_view status_text(RequestStatus::Kind kind);

// What `wait_on_request` found: the status now and, when it is `waiting`, the
// receiver of the decision.
struct RequestWait {
  RequestStatus now;
  std::optional<rt::oneshot::Receiver<Resolution>> decision;
};

// A pairing request and, when it waits for a decision, the receiver of that
// decision, registered in the same step as the request was stored.
struct RequestAndWait {
  PairingResult<RequestOutcome> outcome;
  std::optional<rt::oneshot::Receiver<Resolution>> decision;
};

class PairingService : public std::enable_shared_from_this<PairingService> {
 public:
  // Milliseconds since the Unix epoch; the service's only clock.
  using Clock = std::function<std::int64_t()>;

  static std::shared_ptr<PairingService> start(state::CoreState core, state::StateFile file, Clock clock);

  template <class F>
  auto mutate(F&& change) -> std::invoke_result_t<F&, PairingState&, std::int64_t>;

  // Reads the state under the lock: `read(const PairingState&, now)`.
  template <class F>
  auto inspect(F&& read) const -> std::invoke_result_t<F&, const PairingState&, std::int64_t>;

  // Carries out effects produced at `now`; `mutate` calls it.
  void apply(std::vector<Effect> effects, std::int64_t now);

  std::optional<state::Device> authenticate(std::string_view token) const;
  std::vector<state::Device> devices() const;
  std::optional<state::PendingRequest> pending() const;
  std::string server_id() const;
  WindowState window_state() const;
  RequestStatus request_status(std::string_view request_id) const;
  RequestWait wait_on_request(std::string_view request_id);
  // POST /api/pair/request: `PairingState::request_pairing`, with the
  // waiter of a pending outcome registered under the same lock. Looked up
  // afterwards, a request that a newer one superseded in between would be
  // gone, and its decision with it.
  RequestAndWait request_pairing(std::string_view device_name, std::string_view client_uuid,
                                 std::optional<std::string_view> peer);

  // Newly paired devices sent from now on; capacity 16, a receiver that falls
  // further behind loses the oldest and is told how many.
  rt::broadcast::Receiver<NewDevice> subscribe_paired() const;
  // The change counter: moves once per `mutate` or `apply` that changed what
  // others see (devices, window, request). Read the details through the
  // operations above.
  rt::watch::Receiver<std::uint64_t> changes() const;

  const state::StateFile& file() const { return file_; }
  std::int64_t now() const { return clock_(); }

  PairingService(PairingState state, state::StateFile file, Clock clock, boost::asio::any_io_executor executor);

 private:
  // What the token check needs, published whole after every change.
  struct AuthView {
    std::string secret;
    std::vector<state::Device> devices;
  };

  class ChangeRef {
   public:
    template <class L>
    explicit ChangeRef(L& l)
        : obj_(&l), call_([](void* o, PairingState& s, std::int64_t now) { (*static_cast<L*>(o))(s, now); }) {}
    void operator()(PairingState& s, std::int64_t now) const { call_(obj_, s, now); }

   private:
    void* obj_;
    void (*call_)(void*, PairingState&, std::int64_t);
  };

  void run_change(ChangeRef change);
  // With the state lock held: a receiver of the decision on `request_id`.
  rt::oneshot::Receiver<Resolution> add_waiter_locked(std::string_view request_id);
  // With the state lock held: takes the effects out, saves once when asked,
  // publishes the token snapshot.
  std::vector<Effect> settle_locked();
  void publish_locked();
  void start_timer(std::int64_t delay_ms, std::function<void(PairingState&, std::int64_t)> work);

  state::StateFile file_;
  Clock clock_;
  boost::asio::any_io_executor executor_;

  mutable std::mutex state_mutex_;  // the pairing state lock
  PairingState state_;

  mutable std::mutex waiters_mutex_;  // the waiters lock; after the state lock when both are held
  std::map<std::string, std::vector<rt::oneshot::Sender<Resolution>>, std::less<>> waiters_;

  mutable std::mutex snapshot_mutex_;  // held only to swap or copy the pointer
  std::shared_ptr<const AuthView> snapshot_;

  rt::watch::Sender<std::uint64_t> changes_;
  rt::broadcast::Sender<NewDevice> new_devices_;
};

template <class F>
auto PairingService::mutate(F&& change) -> std::invoke_result_t<F&, PairingState&, std::int64_t> {
  using R = std::invoke_result_t<F&, PairingState&, std::int64_t>;
  if constexpr (std::is_void_v<R>) {
    auto call = [&](PairingState& s, std::int64_t now) { change(s, now); };
    run_change(ChangeRef(call));
  } else {
    std::optional<R> result;
    auto call = [&](PairingState& s, std::int64_t now) { result.emplace(change(s, now)); };
    run_change(ChangeRef(call));
    return std::move(*result);
  }
}

template <class F>
auto PairingService::inspect(F&& read) const -> std::invoke_result_t<F&, const PairingState&, std::int64_t> {
  const std::int64_t now = clock_();
  std::lock_guard lock(state_mutex_);
  return read(static_cast<const PairingState&>(state_), now);
}

}  // namespace pairing
