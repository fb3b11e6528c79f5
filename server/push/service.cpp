/*
 * Picks the devices a message goes to out of the pairing state, sends to their relays in parallel
 * and folds the answers back into that state. A notification is encrypted for each device with the
 * key from its registration, while Live Activity sends arrive already matched to a device and
 * ticket. Sends and recipients share an index, which is how an answer finds its device. A 401 or
 * 410 leads to the stored registration being cleared, but only while it still holds the ticket
 * that was used.
 */
#include "server/push/service.hpp"

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/push/parallel.hpp"

namespace push {

namespace asio = boost::asio;

namespace {

constexpr const char* kPushServiceLog = "push";

// The pointer leads into the device's own map, so it must not outlive the device or a change to
// its extra members.
const json::Value* extra_member(const state::Device& device, std::string_view key) {
  auto it = device.extra.find(key);
  return it == device.extra.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<Target> target(const state::Device& device, std::string_view event) {
  const json::Value* push = extra_member(device, "push");
  if (!push || !push->is_object()) return std::nullopt;
  // Only a real boolean false under the event's name silences it. With {"completed":false} an
  // "alarm" still goes out, and a missing or non-boolean entry leaves the event on.
  if (auto events = push->find("events"); events != push->end() && events->is_object()) {
    auto it = events->find(std::string(event));
    if (it != events->end() && it->is_boolean() && !it->get<bool>()) return std::nullopt;
  }
  auto ticket = Ticket::from_registration(*push);
  auto key = push->find("key");
  if (!ticket || key == push->end() || !key->is_string()) return std::nullopt;
  return Target{device.device_id, std::move(*ticket), key->get<std::string>()};
}

std::optional<ActivityTarget> ActivityTarget::of(const state::Device& device) {
  const json::Value* activity = extra_member(device, "activity");
  if (!activity || !activity->is_object()) return std::nullopt;
  ActivityTarget t{device.device_id, std::nullopt, std::nullopt};
  // Each ticket is read on its own, so a malformed "start" costs the device that ticket only, and
  // a good "update" still makes it a target.
  if (auto it = activity->find("start"); it != activity->end()) t.start = Ticket::from_registration(*it);
  if (auto it = activity->find("update"); it != activity->end()) t.update = Ticket::from_registration(*it);
  if (!t.start && !t.update) return std::nullopt;
  return t;
}

bool registration_matches(const state::Device& device, TicketKind kind, const Ticket& ticket) {
  const json::Value* activity = extra_member(device, "activity");
  if (!activity || !activity->is_object()) return false;
  auto it = activity->find(kind_text(kind));
  if (it == activity->end()) return false;
  auto stored = Ticket::from_registration(*it);
  return stored && *stored == ticket;
}

asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> PushService::notify_except(
    Notification notification, std::vector<std::string> except) const {
  // The text is the same for every device, so it is built once and encrypted per key in the loop.
  const std::string plaintext = notification.plaintext();
  auto devices = pairing_->devices();
  std::vector<Target> targets;
  std::vector<Job<Answer>> jobs;
  for (const auto& device : devices) {
    if (std::find(except.begin(), except.end(), device.device_id) != except.end()) continue;
    auto t = target(device, notification.event);
    if (!t) continue;
    // A device whose encryption fails is left out of both vectors, so it gets no entry in the
    // result and the indices stay aligned.
    auto sealed = encrypt(t->key, plaintext);
    if (!sealed) {
      LOG_WARN(kPushServiceLog, "cannot encrypt a notification for device {}", t->device);
      continue;
    }
    // The job runs after this loop has moved on, so it owns what it sends. The ticket is copied,
    // not moved, because the whole target is moved into `targets` below.
    jobs.push_back([relay = relay_, ticket = t->ticket, ciphertext = std::move(*sealed),
                    collapse = notification.collapse_id]() -> asio::awaitable<Answer> {
      return relay.push(ticket, ciphertext, collapse);
    });
    targets.push_back(std::move(*t));
  }
  std::vector<std::pair<std::string, std::uint16_t>> result;
  if (jobs.empty()) co_return result;
  auto answers = co_await in_parallel(std::move(jobs), kParallelSends);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // An empty slot means the job gave no answer; it becomes status 0, which falls to the warning
    // branch and keeps the registration.
    const Answer answer = answers[i] ? std::move(*answers[i]) : Answer{0, "the send ended abnormally"};
    if (answer.status == 200) {
    } else if (answer.status == 401 || answer.status == 410) {
      LOG_INFO(kPushServiceLog, "forgetting the push registration of device {} ({})", targets[i].device, answer.status);
      forget_push(targets[i]);
    } else {
      LOG_WARN(kPushServiceLog, "push refused for device {}: {} {}", targets[i].device, answer.status, answer.text);
    }
    result.emplace_back(targets[i].device, answer.status);
  }
  co_return result;
}

void PushService::forget_push(const Target& t) const {
  // The send waited without the lock, so the ticket is compared and cleared within one mutate
  // call. If ticket A is answered with 410 after the device stored B, the two differ and nothing
  // is cleared.
  pairing_->mutate([&](pairing::PairingState& s, std::int64_t) {
    const state::Device* device = s.find_device(t.device);
    if (!device) return;
    auto it = device->extra.find("push");
    if (it == device->extra.end()) return;
    auto stored = Ticket::from_registration(it->second);
    // A device that registered anew meanwhile keeps its new registration.
    if (!stored || *stored != t.ticket) return;
    (void)s.set_push_registration(t.device, std::nullopt);
  });
}

std::vector<ActivityTarget> PushService::activity_targets() const {
  // Read for every job event: the targets are taken straight from the pairing
  // state under its lock, which is quicker than copying every device first.
  return pairing_->inspect([](const pairing::PairingState& s, std::int64_t) {
    std::vector<ActivityTarget> out;
    for (const auto& device : s.core().paired_devices)
      if (auto t = ActivityTarget::of(device)) out.push_back(std::move(*t));
    return out;
  });
}

asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> PushService::update_activities(
    std::vector<ActivitySend> sends) const {
  std::vector<Job<Answer>> jobs;
  for (const auto& s : sends)
    jobs.push_back([relay = relay_, s]() -> asio::awaitable<Answer> { return relay.activity(s); });
  auto answers = co_await in_parallel(std::move(jobs), kParallelSends);
  std::vector<std::pair<std::string, std::uint16_t>> result;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const Answer answer = answers[i] ? std::move(*answers[i]) : Answer{0, "the send ended abnormally"};
    const auto& s = sends[i];
    if (answer.status == 401 || answer.status == 410) {
      forget_activity(s);
    } else if (answer.status == 200) {
      // An ended activity's update ticket serves once only.
      if (s.message.event == ActivityEvent::end) forget_activity(s);
    } else {
      LOG_WARN(kPushServiceLog, "Live Activity {} refused for device {}: {} {}", kind_text(s.kind), s.device_id, answer.status,
               answer.text);
    }
    result.emplace_back(s.device_id, answer.status);
  }
  co_return result;
}

void PushService::forget_activity(const ActivitySend& send) const {
  pairing_->mutate([&](pairing::PairingState& s, std::int64_t) {
    const state::Device* device = s.find_device(send.device_id);
    if (!device || !registration_matches(*device, send.kind, send.ticket)) return;
    std::vector<std::pair<std::string, std::optional<json::Value>>> change;
    // The change names only the kind that was sent to, so the device's other ticket is not part of
    // it.
    change.emplace_back(kind_text(send.kind), std::nullopt);
    (void)s.set_activity_registration(send.device_id, change);
  });
}

}  // namespace push
