/*
 * Brings a remembered connection back when its port is free to open again. On each tick the task
 * checks what is remembered and what is open, lists the ports on a blocking worker unless the
 * machine is on the network, and sends an `Open` that has no requester. It then waits for the
 * acknowledgement or for shutdown, so two attempts never overlap.
 */
#include "server/native/service/background.hpp"

#include <algorithm>

#include "server/runtime/oneshot.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"

namespace native::service {

json::Value reopen_options(const ConnectionOptions& options) {
  json::Value out = json::Value::object();
  out["controllerType"] = options.controller_type;
  out["baudrate"] = options.baudrate;
  out["rtscts"] = options.rtscts;
  // Without a pin the key is left out rather than set to null.
  if (options.pin) out["pin"] = *options.pin;
  return out;
}

boost::asio::awaitable<void> reconnect_task(machine::connection::MachineConnection connection, Machine machine,
                                            PortLister lister,
                                            rt::watch::Receiver<std::optional<std::string>> open_port,
                                            rt::watch::Receiver<bool> shutdown, std::chrono::milliseconds period) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::Interval ticks(period, rt::MissedTick::delay);
  for (;;) {
    if (stopping(shutdown)) co_return;
    auto tick = ticks.tick();
    auto stop = shutdown.changed();
    auto ready = co_await (std::move(tick) || std::move(stop));
    // Index 0 is the tick. After a shutdown change the loop goes back to the top, where the task
    // ends.
    if (ready.index() != 0 || stopping(shutdown)) continue;

    const auto remembered = connection.remembered();
    if (!remembered) continue;
    if (open_port.borrow() == remembered->port) continue;
    if (!machine::connection::is_network_address(remembered->port)) {
      // Copies the lister, so the worker does not depend on this frame.
      auto list = [lister] { return lister(); };
      PortsResult ports = PortsResult(std::vector<PortInfo>{});
      try {
        ports = co_await rt::spawn_blocking(std::move(list));
      } catch (...) {
        continue;  // a failed worker: try again on a later tick
      }
      if (!ports) continue;
      const bool listed = std::any_of(ports->begin(), ports->end(),
                                      [&](const PortInfo& p) { return p.path == remembered->port; });
      if (!listed) continue;
      // Checked again because the port may have been opened during the listing.
      if (open_port.borrow() == remembered->port) continue;
    }
    auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
    // The acknowledgement alone holds the sender: dropped unanswered, it ends
    // the wait as an answer does.
    auto holder = std::make_shared<rt::oneshot::Sender<bool>>(std::move(done_tx));
    Ack ack = [done = std::move(holder)](std::vector<json::Value>) { (void)done->send(true); };
    machine.send(Input{input::Open{remembered->port, std::nullopt, reopen_options(remembered->options),
                                   std::move(ack)}});
    // An answer, or the acknowledgement dropped unanswered, ends the attempt.
    auto answered = done_rx.recv();
    // Without this, an unanswered request would keep the task from stopping.
    auto stop_waiting = shutdown.changed();
    (void)co_await (std::move(answered) || std::move(stop_waiting));
  }
}

}  // namespace native::service
