#pragma once
// The accept loop: one task that accepts TCP connections on the server's one
// port and gives each a task of its own, which runs the TLS handshake when TLS
// is on and then serves HTTP/1.1 or HTTP/2 (chosen by the first bytes: the
// HTTP/2 connection preface selects HTTP/2 by prior knowledge) through the
// route table, with the peer's socket address on every request.
//
// Limits, so that idle or slow connections cannot starve the port:
// - a connection must finish its TLS handshake and send a complete first
//   request head within `first_head`; later request heads (and an HTTP/2
//   connection without open streams) within `idle`;
// - a request head is at most 16 KiB (HTTP/1.1 head, HTTP/2 header list);
//   a larger one is answered 431;
// - while a request body is being received, the client must send more of it
//   within `body_idle` (HTTP/1.1: the connection closes; HTTP/2: the stream
//   is reset), and one HTTP/2 connection may have at most
//   `unfinished_streams` requests whose head or body has not fully arrived;
// - at most `unproven` connections may be waiting for their first complete
//   request at once; a newer one pushes out the oldest (when the limit is 0
//   it is derived from the descriptor limit of the process);
// - at most `connections` connections are open at once, so that the rest of
//   the process keeps descriptors to work with; past it, a new connection
//   closes the one that has waited longest for its client (when the limit
//   is 0 it is derived from the descriptor limit of the process and the
//   descriptors the process holds for itself);
// - when accepting fails for want of descriptors or buffers, the loop closes
//   the connections that have waited longest for their client (new ones and
//   kept-alive ones alike) and pauses for `accept_pause` before it tries
//   again, instead of spinning.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"
#include "server/runtime/watch.hpp"

namespace boost::asio::ssl {
class context;
}

namespace http {

struct ServeLimits {
  std::chrono::milliseconds first_head{10'000};
  std::chrono::milliseconds idle{120'000};
  std::chrono::milliseconds body_idle{30'000};
  std::size_t unfinished_streams = 32;
  std::size_t unproven = 0;
  std::size_t connections = 0;
  std::chrono::milliseconds accept_pause{100};
};

// Runs until the shutdown value changes or its sender is gone, then drops the
// listener. Connections already open are left to run.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                   rt::watch::Receiver<bool> shutdown, ServeLimits limits = {});

// The number of waiting connections allowed for a descriptor limit.
std::size_t unproven_limit_for(std::size_t descriptor_limit);
// The number of open connections allowed for a descriptor limit when the
// process holds `held` descriptors of its own besides them (open already, or
// taken later by the runtime's workers).
std::size_t connection_limit_for(std::size_t descriptor_limit, std::size_t held);

}  // namespace http
