/*
 * Keeps the server's link to the current driver session and carries commands to it. A call copies
 * the connected session's handle out of the slot, registers a reply sender under a fresh number in
 * that session's pending table, queues the encoded line on the writer and waits for the answer.
 * Session changes reach other tasks through the watched link state and the event broadcast. No
 * mutex is held across a `co_await`.
 */
#include "server/driver/channel/channel.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "server/runtime/time.hpp"

namespace driver::channel {

struct DriverChannel::Inner {
  rt::watch::Sender<ChannelState> link = rt::watch::channel(ChannelState{}).first;
  rt::broadcast::Sender<jobs::DriverEvent> events = rt::broadcast::channel<jobs::DriverEvent>(jobs::kBroadcastCapacity).first;
  std::mutex slot_mutex;
  std::optional<SessionHandle> slot;  // guarded by slot_mutex
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> last_connected{0};
};

// Swaps the table out under the lock, so that `dropped` destroys the senders after the lock is
// released. A caller that sees its slot closed runs `forget` in `call`, which takes this same
// mutex.
void PendingCalls::clear() {
  std::unordered_map<std::uint64_t, rt::oneshot::Sender<Reply>> dropped;
  {
    std::lock_guard lock(mutex);
    dropped.swap(waiting);
  }
}

std::string CallError::message() const {
  switch (kind) {
    case Kind::not_connected: return "the machine driver is not connected";
    case Kind::timed_out: return "the machine driver did not answer in time";
    case Kind::went_away: return "the machine driver went away before answering";
    case Kind::refused: return fmt::format("the machine driver refused ({}): {}", remote.code, remote.message);
    case Kind::unexpected: return fmt::format("unexpected answer from the machine driver: {}", detail);
  }
  return "the machine driver is not connected";
}

DriverChannel::DriverChannel() : inner_(std::make_shared<Inner>()) {}

rt::broadcast::Receiver<jobs::DriverEvent> DriverChannel::subscribe() const { return inner_->events.subscribe(); }

rt::watch::Receiver<ChannelState> DriverChannel::link() const { return inner_->link.subscribe(); }

std::uint64_t DriverChannel::next_session() const { return inner_->sessions.fetch_add(1) + 1; }

// `last_connected` starts at 0, so without the zero test session 0 would count as connected before
// any driver had been.
bool DriverChannel::was_connected(std::uint64_t session) const {
  // Sessions connect in the order of their numbers: a process's session
  // begins only after the one before it was given up.
  return session != 0 && inner_->last_connected.load() >= session;
}

void DriverChannel::connected(SessionHandle handle, std::string driver, events::Snapshot, json::Value snapshot_json) const {
  const std::uint64_t session = handle.session;
  inner_->last_connected.store(session);
  std::optional<SessionHandle> previous;
  {
    std::lock_guard lock(inner_->slot_mutex);
    previous = std::move(inner_->slot);
    inner_->slot = std::move(handle);
  }
  previous.reset();
  // `driver` is copied here because the event below takes it by move; in the other order the link
  // state would get a moved-from text.
  inner_->link.send_replace(ChannelState{ChannelState::Kind::connected, session, driver});
  publish(jobs::DriverConnected{std::move(snapshot_json), std::move(driver), session});
}

void DriverChannel::refused(std::uint64_t session, std::string reason) const {
  inner_->link.send_replace(ChannelState{ChannelState::Kind::refused, session, std::move(reason)});
}

// Ends one session without disturbing a later one: closing session 4 while the slot and the link
// belong to session 5 changes neither. DriverGone is still published if the caller passes
// `was_connected`.
void DriverChannel::close(std::uint64_t session, bool was_connected) const {
  std::optional<SessionHandle> dropped;
  {
    std::lock_guard lock(inner_->slot_mutex);
    if (inner_->slot && inner_->slot->session == session) {
      dropped = std::move(inner_->slot);
      // A moved-from optional still counts as holding a value, so without this reset later calls
      // would find an emptied handle.
      inner_->slot.reset();
    }
  }
  dropped.reset();
  inner_->link.send_if_modified([session](ChannelState& s) {
    if (s.kind == ChannelState::Kind::disconnected || s.session != session) return false;
    s = ChannelState{};
    return true;
  });
  if (was_connected) publish(jobs::DriverGone{session});
}

void DriverChannel::publish(jobs::DriverEvent event) const { (void)inner_->events.send(std::move(event)); }

boost::asio::awaitable<support::Expected<json::Value, CallError>> DriverChannel::call(
    std::string command, json::Value args, std::chrono::steady_clock::duration limit) const {
  using namespace boost::asio::experimental::awaitable_operators;
  using Failure = std::unexpected<CallError>;
  std::optional<SessionHandle> handle;
  {
    std::lock_guard lock(inner_->slot_mutex);
    handle = inner_->slot;
  }
  if (!handle) co_return Failure(CallError{CallError::Kind::not_connected, {}, {}});
  const std::uint64_t id = inner_->calls.fetch_add(1) + 1;
  auto [reply_tx, reply_rx] = rt::oneshot::channel<Reply>();
  {
    // The reply slot is registered before the line is sent, because the answer may come at once
    // and has to find its entry.
    std::lock_guard lock(handle->pending->mutex);
    handle->pending->waiting.insert_or_assign(id, std::move(reply_tx));
  }
  // `dropped` is declared before the lock, so it is destroyed after the mutex is released. An
  // entry already taken out is simply not found.
  auto forget = [&handle, id] {
    std::optional<rt::oneshot::Sender<Reply>> dropped;
    std::lock_guard lock(handle->pending->mutex);
    auto it = handle->pending->waiting.find(id);
    if (it != handle->pending->waiting.end()) {
      dropped.emplace(std::move(it->second));
      handle->pending->waiting.erase(it);
    }
  };
  std::string line = wire::encode(wire::Request{id, command, args});
  // One deadline covers both waits: with a limit of 5 s, a send that takes 2 s leaves 3 s for the
  // reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto sending = handle->writer.send(std::move(line));
  auto send_timer = rt::sleep_until(deadline);
  // Whichever finishes first decides the result and the other is cancelled; index 0 is the send,
  // index 1 the timer.
  auto sent = co_await (std::move(sending) || std::move(send_timer));
  if (sent.index() == 1) {
    forget();
    co_return Failure(CallError{CallError::Kind::timed_out, {}, {}});
  }
  if (!std::get<0>(sent)) {
    forget();
    co_return Failure(CallError{CallError::Kind::went_away, {}, {}});
  }
  auto receiving = reply_rx.recv();
  auto reply_timer = rt::sleep_until(deadline);
  auto got = co_await (std::move(receiving) || std::move(reply_timer));
  // Runs whether a reply came or not; after a timeout it keeps the abandoned entry from staying in
  // the table.
  forget();
  if (got.index() == 1) co_return Failure(CallError{CallError::Kind::timed_out, {}, {}});
  auto& reply = std::get<0>(got);
  if (!reply) co_return Failure(CallError{CallError::Kind::went_away, {}, {}});
  if (auto* remote = std::get_if<wire::RemoteError>(&*reply))
    co_return Failure(CallError{CallError::Kind::refused, std::move(*remote), {}});
  co_return std::move(std::get<json::Value>(*reply));
}

}  // namespace driver::channel
