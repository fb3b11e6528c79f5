#pragma once
// The served job as the HTTP routes read it, and the program handle that
// joins the program store's pins to the controller's program sources.

#include <memory>
#include <optional>
#include <string>

#include "job-library/schema.hpp"
#include "server/job/store.hpp"
#include "server/native/service/served.hpp"
#include "server/programs/store.hpp"

namespace native::service {

// A stored program held for the controller: the program store's pin behind
// the program source the sender streams from.
// `counted` is the sender's line count when the program was read through
// already (by the analysis of an upload), so that its load need not read it.
class HeldProgram final : public StoredProgram {
 public:
  explicit HeldProgram(programs::PinRef pin, std::optional<std::uint64_t> counted = std::nullopt)
      : pin_(std::move(pin)), counted_(counted) {}
  const std::string& sha256() const override { return pin_->hash(); }
  std::uint64_t size() const override { return pin_->size(); }
  support::Result<std::unique_ptr<cnc_controller::program::ByteStream>> open() const override {
    return pin_->open();
  }
  std::optional<std::uint64_t> counted_lines() const override { return counted_; }
  const programs::PinRef& pin() const { return pin_; }

 private:
  programs::PinRef pin_;
  std::optional<std::uint64_t> counted_;
};

inline Pin held(programs::PinRef pin, std::optional<std::uint64_t> counted = std::nullopt) {
  if (!pin) return nullptr;
  return std::make_shared<const HeldProgram>(std::move(pin), counted);
}
// The program store's pin behind a held program; none for any other source.
inline programs::PinRef pin_of(const Pin& program) {
  auto* held = dynamic_cast<const HeldProgram*>(program.get());
  return held ? held->pin() : nullptr;
}

// The copy of the served job the routes read; `Served::source` and
// `Served::product` carry its pins.
struct ServedJob {
  job_library::schema::Job job;
  std::shared_ptr<job::JobStore> jobs;
};

}  // namespace native::service
