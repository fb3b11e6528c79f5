#pragma once
// The loopback client: one request from a program on this computer to the
// running server's HTTP API, over a fresh connection to 127.0.0.1, without
// knowing whether the server speaks HTTPS or plain HTTP and without any
// certificate store.
//
// NEVER USE IT FOR A REQUEST THAT CARRIES A TOKEN. It accepts whatever
// certificate the server presents (the server's own is self-signed and no
// store holds it) and, when the TLS handshake fails for any reason, silently
// repeats the request in clear text: anything listening on the port reads what
// it sends. That is why it sends no header but `host` and no body, and offers
// no way to add one. It is meant for the routes that need no token: the health
// route and the pairing-window route, which the server grants to loopback
// peers only. A request with a token belongs on the pinned HTTPS of the apps,
// never here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <openssl/types.h>

#include "support/error.hpp"

namespace local {

struct Reply {
  unsigned status = 0;  // whatever the server answered, 4xx and 5xx included
  std::string body;     // every byte of the body; headers are not kept
};

// The certificate check of the loopback TLS configuration: every certificate
// chain passes, for any name, at any time. The handshake's signatures are still
// verified by the TLS library with the configuration's algorithms, so the
// server must hold the private key of the certificate it sent.
struct AnyCertificate {
  // An OpenSSL verification callback: keeps the handshake going whatever the
  // chain's own check found.
  static int verify(int preverified, X509_STORE_CTX* chain);
};

// A new TLS client configuration: TLS 1.3 and 1.2, the nine default suites
// (three of TLS 1.3, six ECDHE of TLS 1.2), the groups X25519, P-256 and
// P-384, the usual signature schemes, `AnyCertificate` as the verifier, no
// client certificate and no ALPN. Made anew for each connection, so no TLS
// session is resumed.
std::shared_ptr<SSL_CTX> loopback_tls();

// One request to 127.0.0.1 at `port`: TLS first (server name "localhost"),
// and when the handshake fails a second, plain connection. Only the header
// `host: 127.0.0.1` is sent, and no body. Gives the reply whatever its status,
// or the error of the system, the TLS library or the HTTP client. Has no
// deadline of its own. `path` is a request target in origin form ("/api/health").
boost::asio::awaitable<support::Result<Reply>> connect(std::uint16_t port, std::string method, std::string path);

// How long `request` waits for an outcome.
inline constexpr std::chrono::seconds kAnswerLimit{3};

// `connect`, bounded by `kAnswerLimit` for everything together (both
// connections, the handshake, the exchange and the body); past it fails with
// "the server did not answer" and the unfinished attempt is dropped.
boost::asio::awaitable<support::Result<Reply>> request(std::uint16_t port, std::string method, std::string path);

}  // namespace local
