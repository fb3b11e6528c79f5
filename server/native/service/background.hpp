#pragma once
// The two tasks that feed the actor besides the apps and the connection
// threads: the pairing-change watcher and the remembered-port reconnect.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/machine/connection.hpp"
#include "server/native/service/actor.hpp"
#include "server/runtime/watch.hpp"

namespace native::service {

inline constexpr std::chrono::seconds kReconnectPeriod{5};

// Sends PairingChanged for every change of the pairing watch; ends when that
// watch's sender is gone or at shutdown.
template <class T>
boost::asio::awaitable<void> pairing_task(rt::watch::Receiver<T> pairing, Machine machine,
                                          rt::watch::Receiver<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    if (stopping(shutdown)) co_return;
    auto change = pairing.changed();
    auto stop = shutdown.changed();
    auto ready = co_await (std::move(change) || std::move(stop));
    if (ready.index() != 0) continue;  // the shutdown, seen at the top
    if (!std::get<0>(ready)) co_return;
    machine.send(Input{input::PairingChanged{}});
  }
}

// The options of a reopen, as an open request carries them.
json::Value reopen_options(const ConnectionOptions& options);

// Every 5 s: when a connection is remembered, is not open, and its port is
// listed (network machines are not listed), asks the actor to open it and
// waits for the answer; at most one such request at a time.
boost::asio::awaitable<void> reconnect_task(machine::connection::MachineConnection connection, Machine machine,
                                            PortLister lister,
                                            rt::watch::Receiver<std::optional<std::string>> open_port,
                                            rt::watch::Receiver<bool> shutdown,
                                            std::chrono::milliseconds period = kReconnectPeriod);

}  // namespace native::service
