#pragma once
// A broadcast: every value sent reaches every receiver that existed when it
// was sent. The channel keeps the last `capacity` values; a receiver that falls
// further behind is not waited for. Its next receive reports that it lagged and
// by how many values, and the receive after that continues with the oldest
// value still kept. When every sender is gone, receivers get what remains and
// then learn that the channel is closed. Values are copied to each receiver.
//
// Thread safety: distinct objects: safe; a shared object: a sender is safe to
// send from any number of threads and tasks at once; a receiver is unsafe, it
// belongs to one task at a time. Copying, assigning or destroying any end while
// another thread uses that same end is unsafe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/runtime/share.hpp"
#include "server/runtime/wait.hpp"

namespace rt::broadcast {

template <class T>
struct SendError {
  T value;
};

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  // For `lagged`: how many values this receiver missed.
  std::uint64_t skipped = 0;

  bool closed() const { return kind == Kind::closed; }
  bool lagged() const { return kind == Kind::lagged; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TryRecvFailure { empty, closed, lagged };
struct TryRecvError {
  TryRecvFailure kind = TryRecvFailure::empty;
  std::uint64_t skipped = 0;
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

template <class T>
struct State final : rt::detail::Core {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  rt::detail::Event sent;
  // The kept values; `first` is the sequence number of buffer.front().
  std::deque<T> buffer;
  std::uint64_t first = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;

  std::uint64_t next_locked() const { return first + buffer.size(); }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) notify(sent);
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    --receivers;
  }
};

enum class Step { value, lagged, empty, closed };

// With the mutex held: the receiver at `pos` takes what comes next.
template <class T>
Step step_locked(State<T>& s, std::uint64_t& pos, std::optional<T>& out, std::uint64_t& skipped) {
  if (pos < s.first) {
    skipped = s.first - pos;
    pos = s.first;
    return Step::lagged;
  }
  if (pos < s.next_locked()) {
    out.emplace(s.buffer[static_cast<std::size_t>(pos - s.first)]);
    ++pos;
    return Step::value;
  }
  return s.senders == 0 ? Step::closed : Step::empty;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  // Gives the number of receivers that will see the value; fails (and keeps
  // nothing) when there is none. Never waits.
  std::expected<std::size_t, SendError<T>> send(T value) {
    std::optional<T> evicted;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    state_->buffer.push_back(std::move(value));
    if (state_->buffer.size() > state_->capacity) {
      evicted.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      ++state_->first;
    }
    state_->notify(state_->sent);
    return state_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_sender, &detail::State<T>::add_sender>
      state_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t pos)
      : state_(std::move(s)), pos_(std::make_shared<std::uint64_t>(pos)) {}

  // The next value; or lagged (with the count missed), after which the next
  // receive gives the oldest value kept; or closed.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() { return recv_impl(state_.shared(), pos_); }

  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    std::uint64_t skipped = 0;
    std::lock_guard lock(state_->mutex);
    switch (detail::step_locked(*state_, *pos_, out, skipped)) {
      case detail::Step::value:
        return std::move(*out);
      case detail::Step::lagged:
        return std::unexpected(TryRecvError{TryRecvFailure::lagged, skipped});
      case detail::Step::closed:
        return std::unexpected(TryRecvError{TryRecvFailure::closed, 0});
      case detail::Step::empty:
        break;
    }
    return std::unexpected(TryRecvError{TryRecvFailure::empty, 0});
  }

  // A new receiver that sees the values sent from now on.
  Receiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_.shared(), state_->next_locked());
  }

 private:
  // The position lives apart from the receiver object so that a receive in
  // flight never points into a moved receiver.
  static boost::asio::awaitable<std::expected<T, RecvError>> recv_impl(
      std::shared_ptr<detail::State<T>> s, std::shared_ptr<std::uint64_t> pos) {
    for (;;) {
      std::optional<T> out;
      std::uint64_t skipped = 0;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        switch (detail::step_locked(*s, *pos, out, skipped)) {
          case detail::Step::value:
            co_return std::move(*out);
          case detail::Step::lagged:
            co_return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
          case detail::Step::closed:
            co_return std::unexpected(RecvError{RecvError::Kind::closed, 0});
          case detail::Step::empty:
            break;
        }
        seen = s->sent.generation;
      }
      co_await rt::detail::wait_change(s, s->sent, seen);
    }
  }

  rt::detail::Share<detail::State<T>, &detail::State<T>::drop_receiver> state_;
  std::shared_ptr<std::uint64_t> pos_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_.shared(), state_->next_locked());
}

// `capacity` of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace rt::broadcast
