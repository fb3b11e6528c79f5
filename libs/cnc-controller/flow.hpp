#pragma once
// Character-counting flow control: the host keeps the controller's receive
// buffer full without overflowing it by counting the bytes of the program
// lines it has written and not yet seen answered.

#include <cstddef>
#include <deque>

namespace cnc_controller::flow {

class FlowControl {
 public:
  virtual ~FlowControl() = default;
  // Whether a line of `bytes` (its length plus the line feed) may go out now.
  virtual bool can_send(std::size_t bytes) const = 0;
  // Records a written line of `bytes`.
  virtual void sent(std::size_t bytes) = 0;
  // Frees the oldest line in flight; returns its byte count (0 when none).
  virtual std::size_t acknowledged() = 0;
  // Forgets every line in flight; the budget stays.
  virtual void clear() = 0;
  virtual std::size_t in_flight() const = 0;
  // The controller reported `free_bytes` of free receive buffer.
  virtual void rx_free_reported(std::size_t free_bytes) = 0;
};

class CharacterCounting final : public FlowControl {
 public:
  static constexpr std::size_t kDefaultBudget = 120;
  // Kept free below a reported buffer size, for realtime bytes and polls.
  static constexpr std::size_t kReserve = 8;

  explicit CharacterCounting(std::size_t budget = kDefaultBudget) : budget_(budget) {}

  bool can_send(std::size_t bytes) const override { return bytes + in_flight_ < budget_; }
  void sent(std::size_t bytes) override {
    lines_.push_back(bytes);
    in_flight_ += bytes;
  }
  std::size_t acknowledged() override {
    if (lines_.empty()) return 0;
    std::size_t n = lines_.front();
    lines_.pop_front();
    in_flight_ -= n;
    return n;
  }
  void clear() override {
    lines_.clear();
    in_flight_ = 0;
  }
  std::size_t in_flight() const override { return in_flight_; }
  // Only trusted while nothing is in flight (then the free space is the whole
  // buffer), and never lowers the budget.
  void rx_free_reported(std::size_t free_bytes) override {
    if (in_flight_ != 0) return;
    std::size_t usable = free_bytes < kReserve ? 0 : free_bytes - kReserve;
    if (usable > budget_) budget_ = usable;
  }

  std::size_t budget() const { return budget_; }

 private:
  std::deque<std::size_t> lines_;
  std::size_t budget_;
  std::size_t in_flight_ = 0;
};

}  // namespace cnc_controller::flow
