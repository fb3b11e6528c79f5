#pragma once
// The server's own TLS certificate and key, and the TLS server configuration
// built from them.
//
// Apps pin the certificate by its SHA-256 fingerprint, so a pair is made once
// and reused for as long as both files can be read and belong together; a new
// pair means every paired app must pair again.
//
// For the listener: `TlsMaterial::server_config()` gives an OpenSSL SSL_CTX
// (TLS 1.2 and 1.3, the certificate chain with its key, ALPN "http/1.1": a
// client offering it gets it, a client offering no ALPN is served too),
// immutable and shared by every connection. To use it with Asio, take a
// reference of your own and hand it over, since asio::ssl::context owns the
// handle it is given:
//     SSL_CTX_up_ref(config.get());
//     boost::asio::ssl::context ctx(config.get());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "support/error.hpp"

namespace tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using ServerConfig = std::shared_ptr<SSL_CTX>;

struct TlsMaterial {
  std::string certificate;  // PEM text of the certificate file
  std::string private_key;  // PEM text of the key file; never logged
  // SHA-256 of the DER of the first certificate, 64 lower-case hex digits.
  std::string fingerprint;
  // The certificate's notAfter, Unix seconds.
  std::int64_t expires_at = 0;
  // Made in this run rather than read from the files.
  bool newly_made = false;

  // Whole days from `now` (Unix seconds) to the expiry, truncated toward zero.
  std::int64_t days_left(std::int64_t now) const;

  support::Result<ServerConfig> server_config() const;
};

// Reuses both files when they read as UTF-8 PEM, hold a private key and a
// certificate with a representable notAfter, and the key belongs to the
// certificate; otherwise makes a new self-signed ECDSA P-256 pair for the host
// and the given addresses (valid from a day ago for 3650 days) and writes the
// key, then the certificate, owner-only and atomically.
support::Result<TlsMaterial> ensure_cert(const std::filesystem::path& cert_path,
                                         const std::filesystem::path& key_path, std::string_view host_name,
                                         const std::vector<std::string>& local_addresses);

// Deletes the certificate, then the key; a missing file is no error.
support::Result<> remove_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The host name with trailing dots, then trailing ".local", removed.
std::string host_label(std::string_view host_name);

}  // namespace tls
