#pragma once
// The TLS side of the server's own outgoing HTTPS requests (the push relay and
// the update service): TLS 1.2 and 1.3, the library's default suites and
// groups, no client certificate, and trust in the built-in set of public web
// root certificates (compiled into the program); the relay's configuration
// adds the system's store. The server's own self-signed certificate is not
// trusted.
//
// An HTTP/1.1 client opens plain TCP for http URLs and, for https URLs, a TLS
// stream over this configuration, set up for the URL's host with `prepare`.

#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "support/error.hpp"

namespace https {

using ClientConfig = std::shared_ptr<SSL_CTX>;

// Shared and immutable; made once.
ClientConfig connector();

// The relay's connections: the built-in roots and the system's certificate
// store (OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR
// replace). Verification is always on. Shared and immutable; made once.
ClientConfig relay_connector();

// A configuration that trusts exactly the given PEM certificates.
support::Result<ClientConfig> connector_trusting(std::span<const std::string_view> roots);

// Sets up one connection for `host`: server name indication and the check
// that the certificate names the host (a DNS name or an IP address).
support::Result<> prepare(SSL* ssl, std::string_view host);

// How many certificates the built-in root set holds.
std::size_t builtin_root_count();

}  // namespace https
