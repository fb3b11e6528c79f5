#pragma once
// Driver mode's answer to every app request that no route of the server's
// own table takes: the machine API under "/api", the socket.io endpoint under
// "/socket.io" and the root go through to the machine driver on its loopback
// port, with the caller's identity and the driver key in the headers and the
// headers that only concern one hop taken out. Bodies stream through in both
// directions; a WebSocket upgrade gets a connection of its own to the driver,
// and after its 101 the two connections are joined byte for byte.
//
// Every request needs a device token, except the root: a request for "/api"
// without one is refused as the server's own routes refuse it, and so is a
// socket.io request, as the server's own socket.io endpoint would refuse it.
//
// Thread safety: distinct objects: safe; a shared object: safe, any number of
// requests use one `Proxy` at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/driver/link.hpp"
#include "server/http/message.hpp"
#include "server/http/router.hpp"

namespace pairing {
class PairingService;
}

namespace driver {
class IdlePool;
}  // namespace driver

namespace driver::proxy {

// What a request target asks for, as far as the proxy is concerned.
enum class PathClass : std::uint8_t {
  open,    // exactly "/": no token, no identity
  api,     // "/api" and below: a token is required
  socket,  // "/socket.io" and below
  none,    // anything else: 404
};

// The path (up to "?") and the path with its query of a request target, in
// origin form: an absolute target gives its path ("/" when it names none);
// anything else that does not begin with "/" gives an empty path.
struct Target {
  std::string path;
  std::string path_and_query;
};
Target split_target(std::string_view target);
PathClass classify(std::string_view path);

// Whether the headers ask for a connection upgrade: a Connection token
// "upgrade" (any case) and an Upgrade header.
bool is_upgrade(const http::Headers& headers);

// The headers of the request to the driver: the app's own, less the hop-by-hop
// ones, those the Connection header names, every x-vantrel-* and x-forwarded-*
// header and an Upgrade that is not asked for; then the proxy's own
// ("connection: upgrade" for an upgrade, the key, the device's id and
// percent-encoded name, the peer's address and the scheme).
http::Headers upstream_headers(const http::Headers& headers, bool upgrade, const state::Device* device,
                               std::string_view key, const http::PeerAddress& peer, bool https);

// Removes every value of the eight hop-by-hop names.
void strip_hop_by_hop(http::Headers& headers);

// ASCII letters and digits as they are, every other byte as %XX.
std::string percent_encode(std::string_view text);

// 503 {"error":"machine driver unavailable"}.
http::Response unavailable();

// Whether the listener on 127.0.0.1:`port` belongs to the driver whose
// process id is `process` (and leads its process group).
using OwnerCheck = std::function<bool(std::uint16_t port, std::int64_t process)>;

class Proxy {
 public:
  // `https`: whether the server's listener speaks TLS. `owner_check`
  // defaults to the look at the system's socket table.
  Proxy(std::shared_ptr<const pairing::PairingService> pairing, DriverLink link, bool https,
        OwnerCheck owner_check = {});
  ~Proxy();

  // Plain requests: the app's request to the driver and its reply back.
  // Never fails: every outcome is a reply.
  static boost::asio::awaitable<http::Response> forward(std::shared_ptr<Proxy> self, http::Request request);
  // Requests that ask for an upgrade, over HTTP/1.1: owns the connection.
  static boost::asio::awaitable<void> tunnel(std::shared_ptr<Proxy> self, std::shared_ptr<http::Upgrade> up);

  // The route table's fallback over this proxy.
  static http::FallbackSlot slot(std::shared_ptr<Proxy> self);

  struct Go;    // a request that passed the checks

 private:
  boost::asio::awaitable<std::optional<http::Response>> check(const std::string& target,
                                                              const http::Headers& headers,
                                                              const http::PeerAddress& peer, Go& go);
  boost::asio::awaitable<bool> port_is_drivers(const DriverStatus& status);

  std::shared_ptr<const pairing::PairingService> pairing_;
  DriverLink link_;
  bool https_;
  OwnerCheck owner_check_;
  std::shared_ptr<IdlePool> pool_;  // idle keep-alive connections to the driver
  std::mutex owned_mutex_;
  std::optional<std::uint64_t> owned_run_;  // the driver run whose port was found its own
};

}  // namespace driver::proxy
