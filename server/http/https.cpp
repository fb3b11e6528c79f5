/*
 * Builds OpenSSL client configurations that verify a server's certificate chain against given
 * roots, and ties single connections to the host they must reach. The two shared configurations
 * are built on first use and then handed out again, while a root that does not load there ends in
 * a panic. A configuration checks only the chain, so prepare() has to run on each SSL before its
 * handshake for the certificate's name to be checked too.
 */
#include "server/http/https.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <string>

#include "server/crash/crash.hpp"
#include "server/http/web_roots.hpp"

namespace https {

namespace {

// Reports the oldest queued error and drops the rest, so that a later failure on this thread does
// not pick up a stale one.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// One unreadable root fails the whole call; of each entry only the first PEM certificate is read.
support::Result<ClientConfig> connector_trusting(std::span<const std::string_view> roots) {
  ClientConfig ctx(SSL_CTX_new(TLS_client_method()), [](SSL_CTX* c) { SSL_CTX_free(c); });
  if (!ctx) return support::fail(openssl_error("cannot make a TLS client configuration"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = X509_STORE_new();
  if (!store) return support::fail(openssl_error("cannot make a certificate store"));
  SSL_CTX_set_cert_store(ctx.get(), store);  // the configuration owns it now
  for (std::string_view pem : roots) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert || X509_STORE_add_cert(store, cert) != 1) {
      X509_free(cert);
      return support::fail(openssl_error("cannot read a root certificate"));
    }
    // The store holds its own reference, so ours is released on success as well.
    X509_free(cert);
  }
  // HTTP/1.1 only.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The list is length-prefixed: 8 counts the bytes of "http/1.1".
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  return ctx;
}

ClientConfig connector() {
  static const ClientConfig config = [] {
    auto c = connector_trusting(web_roots::certificates());
    if (!c) crash::panic("the built-in web roots do not load: " + c.error().chain());
    return *c;
  }();
  return config;
}

ClientConfig relay_connector() {
  static const ClientConfig config = [] {
    auto c = connector_trusting(web_roots::certificates());
    if (!c) crash::panic("the built-in web roots do not load: " + c.error().chain());
    // A missing system store leaves the built-in roots; that is no failure.
    if (SSL_CTX_set_default_verify_paths(c->get()) != 1) ERR_clear_error();
    return *c;
  }();
  return config;
}

support::Result<> prepare(SSL* ssl, std::string_view host) {
  const std::string name(host);
  // SNI does not allow address literals, so an address is only matched against the certificate's
  // IP entries.
  if (is_ip_literal(name)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return support::fail(openssl_error("cannot check the address " + name));
    return {};
  }
  // The first call tells the server which name is wanted; only the second makes verification
  // compare it.
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
    return support::fail(openssl_error("cannot check the host name " + name));
  return {};
}

std::size_t builtin_root_count() { return web_roots::certificates().size(); }

}  // namespace https
