#pragma once
// The job-event fan-out: the one reader of the job-event broadcast. Each
// event becomes, in this order, a "job:event" for the apps, a notification
// for the registered devices and Live Activity messages. The event loop only
// decides and places work on two bounded queues without waiting; the relay
// worker sends, one queued item at a time, so a slow relay costs dropped items
// at worst, never a stalled event stream or a late app event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/jobs/alerts.hpp"
#include "server/jobs/event.hpp"
#include "server/logging/logging.hpp"
#include "server/push/live_activity.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/watch.hpp"

namespace push {
class PushService;
}

namespace jobs {

using Clock = std::function<std::int64_t()>;

// A notification, or the Live Activity messages of one job event.
using RelayWork = std::variant<push::Notification, std::vector<push::ActivitySend>>;

struct Reaction {
  std::vector<push::ActivitySend> sends;
  std::optional<JobAlert> alert;
};

struct JobEvents {
  std::optional<push::LiveActivity> activity;
  std::int64_t start_delay = push::kRemoteStartDelayMs;
  std::string machine;

  Reaction react(const DriverEvent& event, std::int64_t now, const std::vector<push::ActivityTarget>& targets);
};

// Places `item` without waiting; a full or closed queue drops it with a warning.
template <class T>
void enqueue(rt::mpsc::Sender<T>& queue, T item, std::string_view what) {
  if (!queue.try_send(std::move(item))) LOG_WARN("jobs", "dropping {}: too many waiting", what);
}

// The task body; ends when the shutdown signal changes or the broadcast closes.
// The loop is the same in both machine modes: whoever reads `apps` (the
// machine service in native mode, a forwarder to the driver program in driver
// mode) is chosen by the caller, and the driver's link events only empty the
// Live Activity state.
boost::asio::awaitable<void> run(std::string machine, rt::broadcast::Receiver<DriverEvent> events,
                                 rt::mpsc::Sender<json::Value> apps, std::shared_ptr<const push::PushService> push,
                                 Clock clock, rt::watch::Receiver<bool> shutdown);

// The relay worker: handles queued work in order until the queue closes.
boost::asio::awaitable<void> relay_worker(rt::mpsc::Receiver<RelayWork> queue,
                                          std::shared_ptr<const push::PushService> push);

}  // namespace jobs
