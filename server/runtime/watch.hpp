#pragma once
// A watched value: one sender holds the latest value, any number of receivers
// read it and wait for it to change. Every receiver remembers which version it
// has seen; `changed` completes once a newer version exists (at once when one
// already does) and fails when the sender is gone and nothing newer is left
// to see. The sender may be used from any thread, also from plain
// operating-system threads that have no executor.
//
// Thread safety: distinct objects: safe; a shared object: the sender is safe to
// use from any number of threads at once; a receiver is unsafe, it belongs to
// one task at a time (copy it to give another its own). Assigning or destroying
// an end while another thread uses that same end is unsafe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/runtime/share.hpp"
#include "server/runtime/wait.hpp"

namespace rt::watch {

// The sender is gone.
struct RecvError {
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// There is no receiver; the value was not stored.
template <class T>
struct SendError {
  T value;
};

namespace detail {

template <class T>
struct State final : rt::detail::Core {
  explicit State(T initial) : value(std::move(initial)) {}
  rt::detail::Event changed;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  bool sender_gone = false;

  void drop_sender() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    notify(changed);
  }
  void add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    --receivers;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // Stores the value and wakes the receivers. With no receiver left nothing is
  // stored and the value is given back.
  std::expected<void, SendError<T>> send(T value) {
    // After the swap `value` holds the previous value, destroyed once the
    // lock is released.
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    std::swap(state_->value, value);
    ++state_->version;
    state_->notify(state_->changed);
    return {};
  }

  // Stores the value whether or not a receiver exists; gives the previous one.
  T send_replace(T value) {
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);
    ++state_->version;
    state_->notify(state_->changed);
    return value;
  }

  // Calls `modify` on the stored value; the receivers are woken only when it
  // returns true. Gives what `modify` returned.
  //
  // `modify` runs under the channel's lock, which is what makes the change
  // atomic: it must not use this channel (no send, borrow, subscribe or
  // receive, on this or any other end of it), which would deadlock, and should
  // be short. If it throws, the exception passes through, the receivers are
  // not woken and the value keeps whatever `modify` did to it.
  template <class F>
  bool send_if_modified(F&& modify) {
    std::lock_guard lock(state_->mutex);
    bool changed = static_cast<bool>(modify(state_->value));
    if (changed) {
      ++state_->version;
      state_->notify(state_->changed);
    }
    return changed;
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_sender> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_shared<std::uint64_t>(seen)) {}
  // A copy has seen what the original has seen.
  Receiver(const Receiver& other)
      : state_(other.state_), seen_(std::make_shared<std::uint64_t>(other.seen_version())) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    state_.swap(other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }

  // Whether a version newer than the one seen exists; fails when the sender is
  // gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->sender_gone) return std::unexpected(RecvError{});
    return state_->version != *seen_;
  }

  // Waits for a version newer than the one seen and marks it seen; read it
  // with borrow. Fails when the sender is gone and no newer version is left.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    return changed_impl(state_.shared(), seen_);
  }

  // Waits until the value satisfies `pred` (checked on the current value
  // first) and gives a copy of it, marked seen. Fails when the sender is gone
  // before that.
  template <class Pred>
  boost::asio::awaitable<std::expected<T, RecvError>> wait_for(Pred pred) {
    return wait_for_impl(state_.shared(), seen_, std::move(pred));
  }

 private:
  std::uint64_t seen_version() const {
    std::lock_guard lock(state_->mutex);
    return *seen_;
  }

  static boost::asio::awaitable<std::expected<void, RecvError>> changed_impl(
      std::shared_ptr<detail::State<T>> s, std::shared_ptr<std::uint64_t> seen_version) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (s->version != *seen_version) {
          *seen_version = s->version;
          co_return std::expected<void, RecvError>{};
        }
        if (s->sender_gone) co_return std::unexpected(RecvError{});
        seen = s->changed.generation;
      }
      co_await rt::detail::wait_change(s, s->changed, seen);
    }
  }

  template <class Pred>
  static boost::asio::awaitable<std::expected<T, RecvError>> wait_for_impl(
      std::shared_ptr<detail::State<T>> s, std::shared_ptr<std::uint64_t> seen_version,
      Pred pred) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        *seen_version = s->version;
        if (pred(static_cast<const T&>(s->value))) co_return s->value;
        if (s->sender_gone) co_return std::unexpected(RecvError{});
        seen = s->changed.generation;
      }
      co_await rt::detail::wait_change(s, s->changed, seen);
    }
  }

  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_receiver,
                    &detail::State<T>::add_receiver>
      state_;
  std::shared_ptr<std::uint64_t> seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_.shared(), state_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace rt::watch
