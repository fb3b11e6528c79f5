/*
 * Serialises the pairing registry and puts it to the driver over loopback HTTP. The task compares
 * the driver's run, its port and the registry's count with those of the last accepted delivery,
 * and sends when they differ. After a success it sleeps until a watch changes; after a failure it
 * pauses and starts the pass again with fresh values. What was delivered is remembered only inside
 * the task, so a new task sends at its first chance.
 */
#include "server/driver/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "json/write.hpp"
#include "server/driver/loopback.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/select.hpp"
#include "server/runtime/time.hpp"

namespace driver::sync {

namespace sync_detail {

constexpr const char* kSyncLog = "vantrel_core::driver::sync";
constexpr auto kDeliveryLimit = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::seconds(1);

// Matches whole names only. Any other extra field of a device reaches the driver, so a new one
// that must stay here has to be added to this list.
bool never_sent(std::string_view key) {
  return key == "push" || key == "push_token" || key == "push_environment" || key == "activity";
}

}  // namespace sync_detail

json::Value snapshot(const pairing::PairingService& pairing) {
  json::Value devices = json::Value::array();
  for (const auto& d : pairing.devices()) {
    json::Value device = json::Value::object();
    for (const auto& [key, value] : d.extra)
      if (!sync_detail::never_sent(key)) device[key] = value;
    // Set after the extra fields, so that an extra of the same name cannot replace the device's
    // real value.
    device["device_id"] = d.device_id;
    device["device_name"] = d.device_name;
    device["issued_at"] = d.issued_at;
    device["fingerprint"] = d.fingerprint;
    devices.push_back(std::move(device));
  }
  json::Value pending = nullptr;
  if (auto p = pairing.pending()) {
    pending = json::Value::object();
    pending["request_id"] = p->request_id;
    pending["fingerprint"] = p->fingerprint;
    pending["device_name"] = p->device_name;
    pending["client_uuid"] = p->client_uuid;
    pending["created_at"] = p->created_at;
    pending["expires_at"] = p->expires_at;
    pending["status"] = std::string(state::status_word(p->status));
    // The key is present even without a token, as null.
    pending["issued_token"] = p->issued_token ? json::Value(*p->issued_token) : json::Value(nullptr);
  }
  json::Value doc = json::Value::object();
  doc["devices"] = std::move(devices);
  doc["pending"] = std::move(pending);
  return doc;
}

boost::asio::awaitable<void> run(std::shared_ptr<pairing::PairingService> pairing, DriverLink link,
                                 rt::watch::Receiver<bool> shutdown) {
  using namespace sync_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  loopback::Client client;
  auto changes = pairing->changes();
  auto status = link.status_receiver();
  // What the driver took last: which driver process, on which port, and the
  // registry's count. A driver that starts again starts empty and is sent
  // the registry again, also on the same port.
  using Delivery = std::tuple<std::uint64_t, std::uint16_t, std::uint64_t>;
  std::optional<Delivery> last;
  for (;;) {
    // Read before the snapshot is built. A change during the send then leaves a newer count, which
    // wakes the wait below and is sent in the next pass; at worst the same content goes twice.
    const std::uint64_t counter = changes.borrow_and_update();
    const DriverStatus now = status.borrow_and_update();
    bool retry = false;
    // After {1, 4000, 7} was taken, a new process on the same port gives {2, 4000, 7} and is sent
    // the registry although the count stayed 7.
    if (auto port = now.up_port(); port && last != Delivery{now.run, *port, counter}) {
      loopback::Request request;
      request.method = "PUT";
      request.port = *port;
      request.target = "/internal/pairing";
      request.headers = {{"content-type", "application/json"}, {"x-vantrel-core-key", link.key()}};
      request.body = json::to_compact(snapshot(*pairing));
      request.read_body = false;
      auto answer = co_await client.send(std::move(request), std::chrono::steady_clock::now() + kDeliveryLimit);
      std::string failure;
      if (!answer)
        failure = answer.error().message();
      else if (answer->status < 200 || answer->status > 299)
        failure = fmt::format("driver answered {} {}", answer->status, answer->reason);
      if (failure.empty()) {
        // Noted only on success, so a failed delivery still differs in the next pass.
        last = Delivery{now.run, *port, counter};
      } else {
        LOG_DEBUG(kSyncLog, "driver did not take the device registry yet: {}", failure);
        retry = true;
      }
    }
    if (retry) {
      auto pause = rt::sleep_for(kRetryPause);
      auto stop = shutdown.changed();
      // Whichever ends first wins: index 0 is the pause, index 1 the shutdown.
      auto r = co_await (std::move(pause) || std::move(stop));
      if (r.index() == 1) co_return;
      continue;
    }
    auto registry = changes.changed();
    auto driver = status.changed();
    auto stop = shutdown.changed();
    // The index follows the argument order: 0 registry, 1 driver status, 2 shutdown.
    auto r = co_await rt::first_of(std::move(registry), std::move(driver), std::move(stop));
    if (r.index() == 2) co_return;
    // A watch whose sender is gone ends the task too: nothing can change.
    if (r.index() == 0 && !std::get<0>(r)) co_return;
    if (r.index() == 1 && !std::get<1>(r)) co_return;
  }
}

}  // namespace driver::sync
