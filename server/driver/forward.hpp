#pragma once
// Driver mode's reader of the apps channel: each app-bound job event is
// handed to the driver program, which tells the apps connected through it.

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/driver/channel/channel.hpp"
#include "server/runtime/mpsc.hpp"

namespace jobs {

inline constexpr auto kBroadcastCallLimit = std::chrono::seconds(5);

// Makes the apps channel (capacity 256), starts the forwarder on its
// receiving end and gives the sending end.
rt::mpsc::Sender<json::Value> through_driver(driver::channel::DriverChannel channel);

// The forwarder: one event at a time, in order, until the channel is closed
// and empty.
boost::asio::awaitable<void> forward_to_driver(driver::channel::DriverChannel channel,
                                               rt::mpsc::Receiver<json::Value> events);

}  // namespace jobs
