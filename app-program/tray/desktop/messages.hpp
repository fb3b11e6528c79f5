#pragma once
// What the menu-bar app's two threads tell each other: the requests of the
// menu to the worker that owns the server, and the worker's reports back, on
// two unbounded queues whose sends never block.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tray::desktop {

enum class ServerState { Stopped, Starting, Running, NotResponding };

enum class Request { OpenPairingWindow, Restart, Quit };

struct Report {
  enum class Kind { Status, Refused, Ended };
  Kind kind = Kind::Status;
  // For Status: whether this process holds a running server, and its state.
  bool hosted = false;
  ServerState state = ServerState::Stopped;

  static Report status(bool hosted, ServerState state) { return {Kind::Status, hosted, state}; }
  static Report refused() { return {Kind::Refused, false, ServerState::Stopped}; }
  static Report ended() { return {Kind::Ended, false, ServerState::Stopped}; }
  friend bool operator==(const Report&, const Report&) = default;
};

namespace queue_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace queue_detail

// The sending end: one owner, sends never wait.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<queue_detail::Shared<T>> s) : shared_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
    }
    shared_->ready.notify_all();
  }
  // False when the receiver is gone; the value is then dropped.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return false;
      shared_->items.push_back(std::move(value));
    }
    shared_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

struct Closed {};
struct TimedOut {};

// The receiving end: one owner.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<queue_detail::Shared<T>> s) : shared_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->items.clear();
  }

  // The next value without waiting; Closed once the sender is gone and
  // nothing is left, TimedOut when nothing waits.
  std::variant<T, Closed, TimedOut> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // The next value, waiting until the deadline on the monotonic clock.
  std::variant<T, Closed, TimedOut> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_until(lock, deadline, [&] { return !shared_->items.empty() || shared_->sender_gone; });
    return take_locked();
  }

 private:
  std::variant<T, Closed, TimedOut> take_locked() {
    if (!shared_->items.empty()) {
      T value = std::move(shared_->items.front());
      shared_->items.pop_front();
      return value;
    }
    if (shared_->sender_gone) return Closed{};
    return TimedOut{};
  }
  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto shared = std::make_shared<queue_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tray::desktop
