/*
 * Carries job events from a bounded queue to the driver program: the sender given back to the
 * caller feeds a detached coroutine, which wraps each event in a broadcast call and waits for the
 * answer before taking the next.
 */
#include "server/driver/forward.hpp"

#include "server/jobs/event.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/task.hpp"

namespace jobs {

rt::mpsc::Sender<json::Value> through_driver(driver::channel::DriverChannel channel) {
  auto [tx, rx] = rt::mpsc::channel<json::Value>(kQueueCapacity);
  // Nobody joins the forwarder: it owns the channel and the receiver, and ends by itself when recv
  // gives nothing.
  rt::spawn(forward_to_driver(std::move(channel), std::move(rx))).detach();
  return std::move(tx);
}

boost::asio::awaitable<void> forward_to_driver(driver::channel::DriverChannel channel,
                                               rt::mpsc::Receiver<json::Value> events) {
  using Kind = driver::channel::CallError::Kind;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    json::Value args = json::Value::object();
    args["event"] = "job:event";
    args["data"] = std::move(*event);
    std::string command = "broadcast";
    auto answer = co_await channel.call(std::move(command), std::move(args), kBroadcastCallLimit);
    if (answer) continue;
    // A failed call costs only its own event: it is logged, not repeated, and the loop goes on.
    const auto& error = answer.error();
    if (error.kind == Kind::not_connected)
      LOG_DEBUG("jobs", "no driver to tell the apps a job event");
    else if (error.kind == Kind::refused && error.remote.code == "unknown_command")
      LOG_DEBUG("jobs", "this driver tells the apps job events itself");
    else
      LOG_WARN("jobs", "cannot tell the apps a job event: {}", error.message());
  }
}

}  // namespace jobs
