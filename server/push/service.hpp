#pragma once
// The push service: notifications encrypted per device and Live Activity
// messages, sent through each device's relay. Who is registered lives in the
// pairing state alone; the service keeps nothing between calls.
//
// The sends of one call run in parallel, at most `kParallelSends` at a time,
// each bounded by the relay client's 10 s; the call returns when all have
// ended. The pairing state lock is never held while a relay is waited for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/push/relay.hpp"
#include "server/push/types.hpp"

namespace pairing {
class PairingService;
}
namespace state {
struct Device;
}

namespace push {

inline constexpr std::size_t kParallelSends = 64;

// One device that receives a given notification.
struct Target {
  std::string device;
  Ticket ticket;
  std::string key;
};

// The device's target for `event`, or none: no relay registration, or the
// device turned that event off.
std::optional<Target> target(const state::Device& device, std::string_view event);

// A device with its Live Activity tickets; at least one is present.
struct ActivityTarget {
  std::string device_id;
  std::optional<Ticket> start;
  std::optional<Ticket> update;

  static std::optional<ActivityTarget> of(const state::Device& device);
};

// Whether the device's stored registration of `kind` is exactly `ticket`.
bool registration_matches(const state::Device& device, TicketKind kind, const Ticket& ticket);

class PushService {
 public:
  PushService(RelayClient relay, std::shared_ptr<pairing::PairingService> pairing)
      : relay_(std::move(relay)), pairing_(std::move(pairing)) {}

  // Every paired device but those in `except` whose registration takes the
  // notification's event; (device id, status) of each send, in device order.
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> notify_except(
      Notification notification, std::vector<std::string> except) const;
  // Clears the device's push registration if it is still the target's.
  void forget_push(const Target& target) const;

  std::vector<ActivityTarget> activity_targets() const;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> update_activities(
      std::vector<ActivitySend> sends) const;
  void forget_activity(const ActivitySend& send) const;

 private:
  RelayClient relay_;
  std::shared_ptr<pairing::PairingService> pairing_;
};

}  // namespace push
