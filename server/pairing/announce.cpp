/*
 * Tells already paired devices about a new one, from a long-running task fed by a broadcast of new
 * devices. In the normal case each event becomes one notification, and the next event is taken
 * only after that send has finished. When the broadcast reports lost events, the task collects
 * what is still queued, fills the gaps from the pairing state and sends the result. The set of
 * known device ids links the two paths, so the catch-up skips devices dealt with before.
 */
#include "server/pairing/announce.hpp"

#include <random>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/push/service.hpp"
#include "server/runtime/select.hpp"

namespace pairing::announce {

namespace asio = boost::asio;

namespace {

constexpr const char* kPairingAnnounceLog = "vantrel_core::pairing::announce";

std::set<std::string> paired_ids(const PairingService& pairing) {
  std::set<std::string> ids;
  for (const auto& d : pairing.devices()) ids.insert(d.device_id);
  return ids;
}

// The arguments are references used across a suspension, so the caller must keep them alive until
// the awaited call ends, as run does.
asio::awaitable<void> tell(const Notify& notify, const NewDevice& device, const std::string& machine) {
  // The new device is left out, and so is its approver when there is one, since that one already
  // knows.
  std::vector<std::string> except{device.device_id};
  if (device.approved_by) except.push_back(*device.approved_by);
  auto told = notification(device, machine);
  co_await notify(std::move(told), std::move(except));
}

}  // namespace

push::Notification notification(const NewDevice& device, const std::string& machine) {
  push::Notification n;
  n.title = machine.empty() ? "New device paired" : "New device paired with " + machine;
  n.body = "\u201C" + device.device_name +
           "\u201D can now control the machine. Not yours? Remove it in Settings \u203A Server \u203A Paired Devices.";
  n.event = "paired";
  n.extra.emplace_back("deviceName", json::Value(device.device_name));
  if (!machine.empty()) n.extra.emplace_back("machine", json::Value(machine));
  return n;
}

asio::awaitable<void> run(rt::broadcast::Receiver<NewDevice> paired, rt::watch::Receiver<bool> shutdown,
                          std::shared_ptr<const push::PushService> push, std::shared_ptr<PairingService> pairing,
                          std::string machine) {
  // The coroutine reads push from the closure itself. That holds because the other overload keeps
  // notify in its own frame and awaits each call.
  Notify notify = [push](push::Notification n, std::vector<std::string> except) -> asio::awaitable<void> {
    (void)co_await push->notify_except(std::move(n), std::move(except));
  };
  co_await run(std::move(paired), std::move(shutdown), std::move(notify), std::move(pairing), std::move(machine));
}

asio::awaitable<void> run(rt::broadcast::Receiver<NewDevice> paired, rt::watch::Receiver<bool> shutdown,
                          Notify notify, std::shared_ptr<PairingService> pairing, std::string machine) {
  std::minstd_rand coin(std::random_device{}());
  // The devices already told about (or paired before this task began).
  std::set<std::string> known = paired_ids(*pairing);
  for (;;) {
    auto got = co_await rt::next_unless_shutdown(paired, shutdown, coin);
    if (!got) co_return;
    if (*got) {
      // Marked before the wait, so that a lag arising during the send does not announce this
      // device again.
      known.insert((*got)->device_id);
      co_await tell(notify, **got, machine);
      continue;
    }
    if (got->error().closed()) co_return;
    LOG_WARN(kPairingAnnounceLog, "skipped {} new-device announcements: the announcer fell behind", got->error().skipped);
    // The events still held come first, with what they say of the approver;
    // every other device that joined meanwhile and is still paired follows.
    std::vector<NewDevice> pending;
    for (;;) {
      auto held = paired.try_recv();
      // A further loss while draining needs no handling of its own, as the pairing state read
      // below covers it.
      if (!held && held.error().kind == rt::broadcast::TryRecvFailure::lagged) continue;
      if (!held) break;
      pending.push_back(std::move(*held));
    }
    std::set<std::string> seen;
    for (const auto& d : pending) seen.insert(d.device_id);
    for (const auto& d : pairing->devices()) {
      if (known.contains(d.device_id) || seen.contains(d.device_id)) continue;
      // The state does not tell this code who approved the device, so only the device itself will
      // be left out.
      pending.push_back(NewDevice{d.device_id, d.device_name, std::nullopt});
    }
    const auto still = paired_ids(*pairing);
    for (const auto& d : pending) {
      if (known.contains(d.device_id)) continue;
      // Marked even when no longer paired, and this also drops a second entry with the same id.
      known.insert(d.device_id);
      if (!still.contains(d.device_id)) continue;
      co_await tell(notify, d, machine);
    }
  }
}

}  // namespace pairing::announce
