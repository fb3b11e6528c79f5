#pragma once
// A one-shot channel: one value, once. A sender dropped without sending gives
// the receiver an error; a send to a receiver that is gone fails and gives the
// value back. The sender may be used from any thread.
//
// Thread safety: distinct objects: safe; a shared object: unsafe. The sender
// and the receiver may be used at the same time from different threads, each
// by one thread at a time.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/runtime/share.hpp"
#include "server/runtime/wait.hpp"

namespace rt::oneshot {

// The sender was dropped without sending (or the value was already taken).
struct RecvError {
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct State final : rt::detail::Core {
  rt::detail::Event done;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;

  void drop_sender() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    notify(done);
  }
  void drop_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mutex);
    receiver_gone = true;
    dropped.swap(value);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // Sends the value and uses the sender up. Fails, giving the value back, when
  // the receiver is gone or the sender was already used.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto s = state_.release();
    std::lock_guard lock(s->mutex);
    s->sender_gone = true;
    // The receiver is woken however this ends, also when moving the value in
    // throws: it then finds no value and the sender gone.
    struct Wake {
      detail::State<T>& s;
      ~Wake() { s.notify(s.done); }
    } wake{*s};
    if (s->receiver_gone) return std::unexpected(std::move(value));
    s->value.emplace(std::move(value));
    return {};
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_sender> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // Waits for the value; fails when the sender is dropped without sending.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() { return recv_impl(state_.shared()); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take_locked(*state_);
    if (state_->sender_gone) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }

  // For plain threads.
  std::expected<T, RecvError> blocking_recv() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.value.has_value() || s.sender_gone; });
    if (s.value) return take_locked(s);
    return std::unexpected(RecvError{});
  }

 private:
  static T take_locked(detail::State<T>& s) {
    T v = std::move(*s.value);
    s.value.reset();
    return v;
  }

  static boost::asio::awaitable<std::expected<T, RecvError>> recv_impl(
      std::shared_ptr<detail::State<T>> s) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (s->value) co_return take_locked(*s);
        if (s->sender_gone) co_return std::unexpected(RecvError{});
        seen = s->done.generation;
      }
      co_await rt::detail::wait_change(s, s->done, seen);
    }
  }

  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_receiver> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt::oneshot
