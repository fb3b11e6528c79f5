#pragma once
// The mDNS announcement task: the server registers its service with the
// system's DNS-SD service (on macOS the system's own responder, elsewhere
// avahi through its compatibility library), which answers queries, probes
// for conflicts, follows the network interfaces and says goodbye. The record
// is kept current: a pairing change or a change of the install advertisement
// updates its TXT record in place. The service is withdrawn at shutdown.
//
// The task never blocks a worker: the DNS-SD connection's socket is waited on
// as an Asio descriptor, and its replies are read only once it is readable.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/discovery/record.hpp"
#include "server/runtime/watch.hpp"

namespace pairing {
class PairingService;
}

namespace discovery {

// Runs until the shutdown value changes, the pairing service or the install
// advertisement's sender is gone, or the DNS-SD service cannot be reached at
// the first registration ("mDNS unavailable, ..." at error level; the server
// goes on without an announcement).
boost::asio::awaitable<void> run(Facts facts, std::shared_ptr<pairing::PairingService> pairing,
                                 rt::watch::Receiver<std::optional<std::string>> install,
                                 rt::watch::Receiver<bool> shutdown);

}  // namespace discovery
