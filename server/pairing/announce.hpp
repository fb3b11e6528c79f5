#pragma once
// The new-device announcement: when a device joins a server that already has
// paired devices, the others are told through the push service, so that a user
// who did not pair it notices and can remove it.
//
// A receiver that fell behind the new-device broadcast does not drop the
// lost announcements silently: it logs how many were skipped and announces,
// from the pairing state, every device that joined meanwhile and is still
// paired.

#include <functional>
#include <memory>
#include <vector>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/pairing/state.hpp"
#include "server/push/types.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/watch.hpp"

namespace push {
class PushService;
}

namespace pairing {
class PairingService;
}

namespace pairing::announce {

push::Notification notification(const NewDevice& device, const std::string& machine);

// Sends one announcement to every device but those listed, and waits for it.
using Notify = std::function<boost::asio::awaitable<void>(push::Notification, std::vector<std::string>)>;

// The task; ends when the shutdown signal changes or the broadcast closes.
boost::asio::awaitable<void> run(rt::broadcast::Receiver<NewDevice> paired, rt::watch::Receiver<bool> shutdown,
                                 Notify notify, std::shared_ptr<PairingService> pairing, std::string machine);
// The same through the push service.
boost::asio::awaitable<void> run(rt::broadcast::Receiver<NewDevice> paired, rt::watch::Receiver<bool> shutdown,
                                 std::shared_ptr<const push::PushService> push,
                                 std::shared_ptr<PairingService> pairing, std::string machine);

}  // namespace pairing::announce
