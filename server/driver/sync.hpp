#pragma once
// Keeps the driver program told of the paired devices and the pending
// pairing request: whenever the driver runs and the registry, or the
// driver's process, changed since the driver last took it, the registry is
// sent again, once a second until the driver takes it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/driver/link.hpp"
#include "server/runtime/watch.hpp"

namespace pairing {
class PairingService;
}

namespace driver::sync {

// {"devices": [...], "pending": {...} or null}; the devices without their
// push and Live Activity registrations.
json::Value snapshot(const pairing::PairingService& pairing);

boost::asio::awaitable<void> run(std::shared_ptr<pairing::PairingService> pairing, DriverLink link,
                                 rt::watch::Receiver<bool> shutdown);

}  // namespace driver::sync
