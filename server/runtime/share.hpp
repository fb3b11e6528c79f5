#pragma once
// One holder's share of a state that other holders use as well: a channel's
// sender or receiver, a task's join handle.
//
// Thread safety: distinct objects: safe, also when they share one state; a
// shared object: unsafe.

#include <memory>
#include <type_traits>
#include <utility>

namespace rt::detail {

// Holds the shared state and tells it once, through `Leave`, when this holder
// lets go of it: when destroyed, assigned over or reset. A moved-from share
// holds nothing and tells nothing. Given a `Join`, a share can be copied, and
// every copy tells the state through `Join` that one more holder exists.
//
// `Leave` and `Join` take the state's lock themselves. The state is let go only
// after `Leave` has returned, so the last holder never destroys a mutex that it
// still has locked.
template <class S, void (S::*Leave)(), auto Join = nullptr>
class Share {
 public:
  Share() = default;
  explicit Share(std::shared_ptr<S> s) : state_(std::move(s)) {}
  Share(Share&&) noexcept = default;
  Share& operator=(Share&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Share(const Share& other)
    requires(!std::is_null_pointer_v<decltype(Join)>)
      : state_(other.state_) {
    if (state_) (state_.get()->*Join)();
  }
  // The copy joins before this share leaves, so assigning a share of the same
  // state never lets a holder count reach zero on the way.
  Share& operator=(const Share& other)
    requires(!std::is_null_pointer_v<decltype(Join)>)
  {
    Share copy(other);
    swap(copy);
    return *this;
  }
  ~Share() { reset(); }

  void reset() {
    if (!state_) return;
    (state_.get()->*Leave)();
    state_.reset();
  }

  // Gives the state up without telling it, for a holder that has already told
  // it everything itself.
  std::shared_ptr<S> release() { return std::move(state_); }

  void swap(Share& other) noexcept { state_.swap(other.state_); }

  explicit operator bool() const { return state_ != nullptr; }
  S* operator->() const { return state_.get(); }
  S& operator*() const { return *state_; }
  // For coroutines, which keep the state alive while they wait.
  const std::shared_ptr<S>& shared() const { return state_; }

 private:
  std::shared_ptr<S> state_;
};

}  // namespace rt::detail
