#pragma once
// Queues with many senders and one receiver, in two kinds:
//
// - unbounded: `UnboundedSender::send` never waits and may be called from any
//   thread, also from plain operating-system threads that have no executor;
// - bounded, with a capacity: `Sender::send` waits while the queue is full,
//   `try_send` fails instead, and `blocking_send` blocks a plain thread.
//
// Values arrive in the order they were sent. When every sender is gone the
// receiver still gets what is queued and then learns that the queue is closed;
// when the receiver is gone (or closed) sending fails and gives the value back.
// A receive that is cancelled takes nothing from the queue.
//
// Thread safety: distinct objects: safe; a shared object: a sender is safe to
// send from any number of threads and tasks at once (copy it to give each its
// own); the receiver is unsafe, it belongs to one task or thread at a time.
// Assigning or destroying an end while another thread uses that same end is
// unsafe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/runtime/share.hpp"
#include "server/runtime/wait.hpp"

namespace rt::mpsc {

// A send that failed because the receiver is gone; holds the value.
template <class T>
struct SendError {
  T value;
};

enum class TrySendFailure { full, closed };

template <class T>
struct TrySendError {
  TrySendFailure reason;
  T value;
};

enum class TryRecvError { empty, closed };
// Why `Receiver::recv_or_wake` gives no value.
enum class WakeReason { woken, closed };
enum class RecvTimeoutError { timeout, closed };

namespace detail {

template <class T>
struct State final : rt::detail::Core {
  explicit State(std::optional<std::size_t> cap) : capacity(cap) {}
  const std::optional<std::size_t> capacity;
  rt::detail::Event readable;  // a value arrived, or the last sender left
  rt::detail::Event writable;  // space was freed, or the receiver left
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  // A waker asked the receiver to look up without sending a value.
  bool woken = false;

  bool full() const { return capacity && queue.size() >= *capacity; }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) notify(readable);
  }
  // The receiver is gone: what is queued is dropped (outside the lock), also
  // when the receiver had been closed before, so that a value holding a reply
  // sender releases its caller.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(queue);
      if (receiver_gone) return;
      receiver_gone = true;
      notify(writable);
    }
  }
  // Receiver side only: stop accepting values but keep the queued ones.
  void close_for_senders() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    notify(writable);
  }

  // With mutex held.
  std::optional<T> pop_locked() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    if (capacity) notify(writable);
    return v;
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}

  // True when the receiver is gone, so that every send would fail.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 protected:
  rt::detail::Share<State<T>, &State<T>::drop_sender, &State<T>::add_sender> state_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Enqueues at once; fails only when the receiver is gone. Any thread.
  std::expected<void, SendError<T>> send(T value) {
    auto& s = *this->state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone) return std::unexpected(SendError<T>{std::move(value)});
      s.queue.push_back(std::move(value));
      s.notify_tasks(s.readable);
    }
    s.cv.notify_all();
    return {};
  }

  // Enqueues every value, in order and with nothing of another sender between
  // them, waking the receiver once for all. The values are moved from; when
  // the receiver is gone it fails and leaves them where they are. Any thread.
  bool send_all(std::span<T> values) {
    if (values.empty()) return !this->is_closed();
    auto& s = *this->state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone) return false;
      for (T& v : values) s.queue.push_back(std::move(v));
      s.notify_tasks(s.readable);
    }
    s.cv.notify_all();
    return true;
  }
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits while the queue is full. If the waiting send is cancelled, the value
  // is dropped and nothing was queued.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    return send_impl(this->state_.shared(), std::move(value));
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& s = *this->state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone)
        return std::unexpected(TrySendError<T>{TrySendFailure::closed, std::move(value)});
      if (s.full()) return std::unexpected(TrySendError<T>{TrySendFailure::full, std::move(value)});
      s.queue.push_back(std::move(value));
      s.notify_tasks(s.readable);
    }
    s.cv.notify_all();
    return {};
  }

  // For plain threads: blocks while the queue is full. Never call it from a
  // task, it would block a worker.
  std::expected<void, SendError<T>> blocking_send(T value) {
    auto& s = *this->state_;
    {
      std::unique_lock lock(s.mutex);
      s.cv.wait(lock, [&] { return s.receiver_gone || !s.full(); });
      if (s.receiver_gone) return std::unexpected(SendError<T>{std::move(value)});
      s.queue.push_back(std::move(value));
      s.notify_tasks(s.readable);
    }
    s.cv.notify_all();
    return {};
  }

 private:
  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_impl(
      std::shared_ptr<detail::State<T>> s, T value) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (s->receiver_gone) co_return std::unexpected(SendError<T>{std::move(value)});
        if (!s->full()) {
          s->queue.push_back(std::move(value));
          s->notify(s->readable);
          co_return std::expected<void, SendError<T>>{};
        }
        seen = s->writable.generation;
      }
      co_await rt::detail::wait_change(s, s->writable, seen);
    }
  }
};

// Wakes a receiver waiting in `recv_or_wake` without a value. It is no
// sender: the queue closes when the last sender goes, whatever wakers remain.
template <class T>
class Waker {
 public:
  explicit Waker(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // False once the receiver is gone. Wakes that come before the receiver
  // looks count as one.
  bool wake() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.receiver_gone) return false;
    s.woken = true;
    s.notify(s.readable);
    return true;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // As recv, but a wake of a `Waker` of this queue ends the wait too when no
  // value is queued: queued values come first, then the wake, then the end of
  // a closed queue. One wait, whatever it is woken by: a receiver with more to
  // watch than its queue (a clock, a signal) has them wake it from elsewhere
  // rather than race a wait for each against the queue's.
  boost::asio::awaitable<std::expected<T, WakeReason>> recv_or_wake() {
    return recv_or_wake_impl(state_.shared());
  }
  Waker<T> waker() const { return Waker<T>(state_.shared()); }

  // The next value, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(state_.shared()); }

  // As recv, waiting at most `limit`; the wait is decided under the queue's
  // lock, so a value that arrives is never lost to the time limit.
  boost::asio::awaitable<std::expected<T, RecvTimeoutError>> recv_for(
      std::chrono::steady_clock::duration limit) {
    return recv_until_impl(state_.shared(), rt::detail::deadline_after(limit));
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto v = state_->pop_locked()) return std::move(*v);
    if (state_->senders == 0) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }

  // For plain threads.
  std::optional<T> blocking_recv() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
    return s.pop_locked();
  }

  // For plain threads: waits at most `limit`.
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::steady_clock::duration limit) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.cv.wait_until(lock, rt::detail::deadline_after(limit),
                    [&] { return !s.queue.empty() || s.senders == 0; });
    if (auto v = s.pop_locked()) return std::move(*v);
    if (s.senders == 0) return std::unexpected(RecvTimeoutError::closed);
    return std::unexpected(RecvTimeoutError::timeout);
  }

  // Refuses further values; what is queued can still be received.
  void close() { state_->close_for_senders(); }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  static boost::asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::State<T>> s) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (auto v = s->pop_locked()) co_return v;
        if (s->senders == 0) co_return std::nullopt;
        seen = s->readable.generation;
      }
      co_await rt::detail::wait_change(s, s->readable, seen);
    }
  }

  static boost::asio::awaitable<std::expected<T, WakeReason>> recv_or_wake_impl(
      std::shared_ptr<detail::State<T>> s) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (auto v = s->pop_locked()) co_return std::move(*v);
        if (s->woken) {
          s->woken = false;
          co_return std::unexpected(WakeReason::woken);
        }
        if (s->senders == 0) co_return std::unexpected(WakeReason::closed);
        seen = s->readable.generation;
      }
      co_await rt::detail::wait_change(s, s->readable, seen);
    }
  }

  static boost::asio::awaitable<std::expected<T, RecvTimeoutError>> recv_until_impl(
      std::shared_ptr<detail::State<T>> s, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (auto v = s->pop_locked()) co_return std::move(*v);
        if (s->senders == 0) co_return std::unexpected(RecvTimeoutError::closed);
        if (std::chrono::steady_clock::now() >= deadline)
          co_return std::unexpected(RecvTimeoutError::timeout);
        seen = s->readable.generation;
      }
      co_await rt::detail::wait_change_until(s, s->readable, seen, deadline);
    }
  }

  rt::detail::Share<detail::State<T>, &detail::State<T>::close_receiver> state_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::State<T>>(std::nullopt);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

// `capacity` of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt::mpsc
