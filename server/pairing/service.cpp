/*
 * Keeps the pairing state behind a mutex and carries out the effects that its changes leave
 * behind. A change runs under the state lock, where its effects are collected, the file is saved
 * and a read-only view for token checks is published; timers, waiters and notifications are
 * handled after the lock is released. Token checks read just that view and do not wait for a save.
 * Where locks nest, the state lock is taken first and the snapshot or waiters lock inside it.
 */
#include "server/pairing/service.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "server/logging/logging.hpp"
#include "server/pairing/auth.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/time.hpp"

namespace pairing {

namespace {

constexpr const char* kPairingServiceLog = "vantrel_core::pairing";

// Timers further out than this sleep this long: the clock cannot hold more.
constexpr std::int64_t kLongestDelayMs = std::int64_t{1} << 40;

// Joins several lambdas into one visitor, so std::visit picks the handler by the type of the
// effect. An effect type that no handler accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Reads the state without locking, so the caller must hold the state lock.
RequestStatus status_of(const PairingState& s, std::string_view request_id) {
  using K = RequestStatus::Kind;
  const auto& p = s.core().pending_pairing_request;
  // The single pending slot may be empty or already hold a newer request. An approved request can
  // still be answered then, from the tokens handed out.
  if (!p || p->request_id != request_id) {
    if (auto token = s.handed_out_token(request_id)) return {K::approved, std::move(token)};
    return {};
  }
  switch (p->status) {
    case state::PendingStatus::waiting: return {K::waiting, {}};
    case state::PendingStatus::approved:
      // Approval without a token is reported as waiting, so a client that sees "approved" also
      // gets its token.
      if (p->issued_token) return {K::approved, p->issued_token};
      return {K::waiting, {}};
    case state::PendingStatus::denied: return {K::denied, {}};
    case state::PendingStatus::expired: return {K::expired, {}};
    case state::PendingStatus::superseded: return {K::superseded, {}};
  }
  return {};
}

}  // namespace

std::string_view status_text(RequestStatus::Kind kind) {
  switch (kind) {
    case RequestStatus::Kind::unknown: return "unknown";
    case RequestStatus::Kind::waiting: return "waiting";
    case RequestStatus::Kind::approved: return "approved";
    case RequestStatus::Kind::denied: return "denied";
    case RequestStatus::Kind::expired: return "expired";
    case RequestStatus::Kind::superseded: return "superseded";
  }
  return "unknown";
}

// Only the sending halves of the two channels are kept; receivers are made later by subscribing.
// The change counter starts at 0.
PairingService::PairingService(PairingState state, state::StateFile file, Clock clock,
                               boost::asio::any_io_executor executor)
    : file_(std::move(file)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      state_(std::move(state)),
      changes_(rt::watch::channel<std::uint64_t>(0).first),
      new_devices_(rt::broadcast::channel<NewDevice>(16).first) {}

std::shared_ptr<PairingService> PairingService::start(state::CoreState core, state::StateFile file, Clock clock) {
  auto* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("the pairing service starts on a runtime thread");
  // The clock is read here because it is moved into the service below; later readings go through
  // the service's own copy.
  const std::int64_t booted_at = clock();
  auto service = std::make_shared<PairingService>(PairingState::boot(std::move(core), booted_at), std::move(file),
                                                  std::move(clock), runtime->executor());
  const std::int64_t now = service->clock_();
  std::vector<Effect> effects;
  {
    std::lock_guard lock(service->state_mutex_);
    // Booting may itself leave effects, such as a save, which are settled like those of any other
    // change.
    effects = service->settle_locked();
    // Settling publishes only after a save or a change, and authenticate refuses every token while
    // there is no view, so the first one is published regardless.
    service->publish_locked();
  }
  // This cannot move into the constructor: timers need a weak pointer to the service, which exists
  // only once a shared pointer owns it.
  service->apply(std::move(effects), now);
  return service;
}

// One clock reading serves both the change and the delays computed from it. Effects are applied
// after the lock is gone, so waking waiters and logging do not hold up other users of the state.
void PairingService::run_change(ChangeRef change) {
  const std::int64_t now = clock_();
  std::vector<Effect> effects;
  {
    std::lock_guard lock(state_mutex_);
    change(state_, now);
    effects = settle_locked();
  }
  apply(std::move(effects), now);
}

// Requires the state lock. Takes the effects out of the state, so the next change starts with an
// empty list, and returns them for apply.
std::vector<Effect> PairingService::settle_locked() {
  std::vector<Effect> effects = std::move(state_.effects);
  // A vector that was moved from has no promised content, hence the explicit clear.
  state_.effects.clear();
  // Several save effects in one batch lead to a single write of the final state.
  const bool save = std::any_of(effects.begin(), effects.end(),
                                [](const Effect& e) { return std::holds_alternative<effect::Save>(e); });
  if (save) {
    // Writing under the state lock keeps the file in the order of the changes. A failure is logged
    // and the change stands.
    if (auto saved = file_.save(state_.core()); !saved)
      LOG_ERROR(kPairingServiceLog, "cannot save {}: {}", file_.path().string(), saved.error().chain());
  }
  // The in-memory state is the authority, saved or not: token checks follow it.
  if (save || std::any_of(effects.begin(), effects.end(),
                          [](const Effect& e) { return std::holds_alternative<effect::Changed>(e); }))
    publish_locked();
  return effects;
}

void PairingService::publish_locked() {
  // The copy is made before the snapshot lock is taken, so readers wait for a pointer swap at
  // most. A reader that already holds the previous view can finish with it.
  auto view = std::make_shared<const AuthView>(AuthView{state_.core().secret, state_.core().paired_devices});
  std::lock_guard lock(snapshot_mutex_);
  snapshot_.swap(view);
  // The old view is released here, outside nothing that matters: its
  // destruction frees memory only.
}

// A sleeping timer holds a weak pointer, so it does not keep the service alive and does nothing if
// the service is gone when it wakes.
void PairingService::start_timer(std::int64_t delay_ms, std::function<void(PairingState&, std::int64_t)> work) {
  std::weak_ptr<PairingService> weak = weak_from_this();
  // A moment already past gives a negative delay, which becomes 0.
  const auto delay = std::chrono::milliseconds(std::clamp<std::int64_t>(delay_ms, 0, kLongestDelayMs));
  // The coroutine takes its data as parameters, which are copied into its frame. Captures would
  // live in this local lambda, which is destroyed when the function returns, while the coroutine
  // is still asleep.
  auto body = [](std::weak_ptr<PairingService> weak, std::chrono::milliseconds delay,
                 std::function<void(PairingState&, std::int64_t)> work) -> boost::asio::awaitable<void> {
    co_await rt::sleep_for(delay);
    auto service = weak.lock();
    if (!service) co_return;
    service->mutate([&](PairingState& s, std::int64_t now) { work(s, now); });
  };
  // Detached, so a timer cannot be called off; its work has to find out for itself whether it
  // still applies.
  rt::spawn_on(executor_, body(std::move(weak), delay, std::move(work))).detach();
}

// Must be called without the state lock. The time passed in is the one the change used, so delays
// are measured from that moment.
void PairingService::apply(std::vector<Effect> effects, std::int64_t now) {
  bool changed = false;
  for (auto& e : effects) {
    std::visit(
        Overloaded{
            [](effect::Save&) {},
            [&](effect::Changed&) { changed = true; },
            [&](effect::CloseWindowAt& c) {
              // The window may have been closed or given a later end since. If it now ends at
              // 90000, a timer set for 60000 finds 60000 < 90000 and leaves it open.
              start_timer(c.at - now, [](PairingState& s, std::int64_t t) {
                const auto& w = s.window();
                if (w.open && w.expires_at && t >= *w.expires_at) s.close_window("expired");
              });
            },
            [&](effect::ExpireAt& x) {
              // The id is copied into the timer because the effect is gone long before it fires.
              // Passing it on ties the expiry to that request and not to whichever one is pending
              // by then.
              start_timer(x.at - now, [id = x.request_id](PairingState& s, std::int64_t) { s.expire_pending(id); });
            },
            [&](effect::PurgeAt& p) {
              start_timer(p.at - now, [id = p.request_id, filter = p.filter](PairingState& s, std::int64_t) {
                s.purge_pending(id, filter);
              });
            },
            [&](effect::Resolve& r) {
              // The senders are taken out and their entry erased under the lock, so a request's
              // waiters are answered once. Sending happens after the lock is released.
              std::vector<rt::oneshot::Sender<Resolution>> senders;
              {
                std::lock_guard lock(waiters_mutex_);
                if (auto it = waiters_.find(r.request_id); it != waiters_.end()) {
                  senders = std::move(it->second);
                  waiters_.erase(it);
                }
              }
              // A waiter that gave up is skipped without notice.
              for (auto& s : senders) (void)s.send(r.resolution);
            },
            [&](effect::NewRequest& n) {
              LOG_INFO(kPairingServiceLog, "pairing request from \"{}\" awaits approval", n.request.device_name);
            },
            [&](effect::NewDeviceAdded& n) {
              // Logged first, because the next statement moves the device away.
              LOG_INFO(kPairingServiceLog, "new device paired: \"{}\"", n.device.device_name);
              (void)new_devices_.send(std::move(n.device));  // nobody listening: dropped
            },
        },
        e);
  }
  // Several changes in one batch raise the counter once, after the other effects of the batch have
  // been handled.
  if (changed) changes_.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

// Holds the snapshot lock just long enough to copy a pointer; the signature check and the search
// then work on a view that cannot change.
std::optional<state::Device> PairingService::authenticate(std::string_view token) const {
  const std::int64_t now = clock_();
  std::shared_ptr<const AuthView> view;
  {
    std::lock_guard lock(snapshot_mutex_);
    view = snapshot_;
  }
  if (!view) return std::nullopt;
  // A reading of 1700000000999 ms counts as second 1700000000.
  auto id = auth::verify(view->secret, token, auth::seconds_floor(now));
  if (!id) return std::nullopt;
  // A correct signature is not enough: the device must still be in the paired list, so removing it
  // there ends the use of its tokens.
  for (const auto& d : view->devices)
    if (d.device_id == *id) return d;
  return std::nullopt;
}

// Returns a copy, since a reference could change under the caller once the lock is released.
std::vector<state::Device> PairingService::devices() const {
  std::lock_guard lock(state_mutex_);
  return state_.core().paired_devices;
}

std::optional<state::PendingRequest> PairingService::pending() const {
  std::lock_guard lock(state_mutex_);
  return state_.core().pending_pairing_request;
}

std::string PairingService::server_id() const {
  std::lock_guard lock(state_mutex_);
  return state_.core().server_id;
}

WindowState PairingService::window_state() const {
  const std::int64_t now = clock_();
  std::lock_guard lock(state_mutex_);
  return window_state_of(state_.window(), now);
}

// Looks without registering a waiter, unlike wait_on_request.
RequestStatus PairingService::request_status(std::string_view request_id) const {
  std::lock_guard lock(state_mutex_);
  return status_of(state_, request_id);
}

// The caller holds the state lock, so no change can decide the request between the caller's look
// at it and the registration here.
rt::oneshot::Receiver<Resolution> PairingService::add_waiter_locked(std::string_view request_id) {
  auto [tx, rx] = rt::oneshot::channel<Resolution>();
  std::lock_guard waiters(waiters_mutex_);
  auto it = waiters_.find(request_id);
  // The lookup uses the view directly; a string key is built only for the first waiter of a
  // request. Later ones join the same list.
  if (it == waiters_.end()) it = waiters_.emplace(std::string(request_id), std::vector<rt::oneshot::Sender<Resolution>>{}).first;
  it->second.push_back(std::move(tx));
  return std::move(rx);
}

// The waiter is registered inside the change, before its effects are applied, so a decision that
// follows cannot miss it.
RequestAndWait PairingService::request_pairing(std::string_view device_name, std::string_view client_uuid,
                                               std::optional<std::string_view> peer) {
  std::optional<RequestAndWait> out;
  auto change = [&](PairingState& s, std::int64_t now) {
    out.emplace(RequestAndWait{s.request_pairing(device_name, client_uuid, peer, now), std::nullopt});
    // Without an outcome there is nothing to wait for, and of the outcomes only a pending one gets
    // a receiver.
    if (!out->outcome) return;
    if (const auto* pending = std::get_if<Pending>(&*out->outcome))
      out->decision.emplace(add_waiter_locked(pending->request_id));
  };
  run_change(ChangeRef(change));
  // The change has run by the time run_change returns, so the result is set.
  return std::move(*out);
}

RequestWait PairingService::wait_on_request(std::string_view request_id) {
  std::lock_guard lock(state_mutex_);
  // Status and registration share one hold of the lock. Otherwise a decision could fall between
  // them and leave the caller waiting for an answer already sent.
  RequestWait wait{status_of(state_, request_id), std::nullopt};
  if (wait.now.kind == RequestStatus::Kind::waiting) wait.decision.emplace(add_waiter_locked(request_id));
  return wait;
}

rt::broadcast::Receiver<NewDevice> PairingService::subscribe_paired() const { return new_devices_.subscribe(); }

// The value is a bare counter, so a receiver learns that something changed and reads the details
// through the other methods.
rt::watch::Receiver<std::uint64_t> PairingService::changes() const { return changes_.subscribe(); }

}  // namespace pairing
