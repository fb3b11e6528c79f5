/*
 * Keeps a TLS certificate and its private key as PEM files and turns their text into an OpenSSL
 * server context. ensure_cert tries the existing files through reusable, and when that yields
 * nothing make_pair builds a self-signed pair in memory, which is written out and parsed back for
 * its fingerprint and expiry. server_config works from the PEM text held in TlsMaterial, not from
 * the files. OpenSSL's per-thread error queue is shared by these steps, so the helpers empty it
 * where a failure is expected, to keep a stale entry out of a later message.
 */
#include "server/http/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include "server/pairing/secure.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace tls {

namespace {

namespace fs = std::filesystem;

// The free function is a template argument, so the deleter holds no state. It must return void,
// which is why Bio uses BIO_free_all rather than BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The most recent OpenSSL error as text, with the queue emptied.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  // Takes the earliest queued entry; later ones are dropped by the clear below.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Gives the whole file or nothing: a failed open, a failed read and invalid UTF-8 look the same to
// the caller. An empty file gives an empty string, which then fails to parse as PEM.
std::optional<std::string> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!support::valid_utf8(out)) return std::nullopt;
  return out;
}

// The BIO reads the caller's bytes in place without copying them, so `text` must outlive it.
Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// No pass phrase: an encrypted key does not read.
int no_password(char*, int, int, void*) { return -1; }

// Null when no unencrypted key can be read. The reason is discarded with the queue, so callers
// supply their own message.
Pkey first_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  return key;
}

// Reads only the first certificate block; any chain after it is ignored here and loaded by
// server_config.
X509Ptr first_certificate(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  return cert;
}

struct CertFacts {
  std::string fingerprint;
  std::int64_t expires_at;
};

std::optional<CertFacts> facts_of(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  const std::time_t t = timegm(&tm);
  // timegm returns -1 both on failure and for 1969-12-31 23:59:59 UTC. The fields tell them apart:
  // year 69 counts from 1900 and month 11 is December.
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return CertFacts{secure::sha256_hex(bytes), static_cast<std::int64_t>(t)};
}

// Accepts printable ASCII without spaces, not strict DNS syntax: "my_host" passes, while "my host"
// and a name with an accented letter do not.
bool is_dns_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// Ownership moves in steps: `s` to `g`, then `g` to `names`. Until the first handover both are
// freed here on failure, and the free functions accept null.
support::Result<> add_dns(GENERAL_NAMES* names, std::string_view dns) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!g || !s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(s);
    return support::fail(openssl_error("cannot build a DNS name"));
  }
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  sk_GENERAL_NAME_push(names, g);
  return {};
}

// An address that does not read as IPv4 or IPv6 (a scoped link-local
// address, for instance) is left out of the certificate.
void add_ip(GENERAL_NAMES* names, const std::string& ip) {
  ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
  if (!o) {
    // Otherwise the failed parse would stay queued and could appear in the message of a later,
    // unrelated failure.
    ERR_clear_error();
    return;
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!g) {
    ASN1_OCTET_STRING_free(o);
    return;
  }
  GENERAL_NAME_set0_value(g, GEN_IPADD, o);
  sk_GENERAL_NAME_push(names, g);
}

// `value` uses OpenSSL's configuration syntax. The certificate is passed as both issuer and
// subject because it signs itself. X509_add_ext stores a copy, so `ext` is still freed here.
support::Result<> add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return support::fail(openssl_error("cannot add an extension"));
  return {};
}

// `write` is a plain function pointer, so callers pass lambdas without captures and hand the
// object over as void*.
std::optional<std::string> pem_of(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return std::nullopt;
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is copied before the BIO is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

struct NewPair {
  std::string key_pem;
  std::string cert_pem;
};

support::Result<NewPair> make_pair(std::string_view host_name, const std::vector<std::string>& addresses) {
  const std::string label = host_label(host_name);
  const std::string dns = label + ".local";
  // The label is checked rather than `dns`: a host name of ".local" leaves an empty label, yet the
  // resulting ".local" would pass.
  if (!is_dns_text(label)) return support::fail("invalid DNS name: " + dns);

  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return support::fail(openssl_error("cannot generate a P-256 key"));
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
    return support::fail(openssl_error("cannot build the certificate"));

  // A random positive serial of 16 bytes.
  std::array<std::uint8_t, 16> serial{};
  secure::random_bytes(serial);
  // Clearing the top bit avoids a leading zero byte in the DER integer, and setting the lowest bit
  // keeps this byte from being zero, so the serial is always 16 bytes long. For example, 0x80
  // becomes 0x01 and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    return support::fail(openssl_error("cannot set the serial number"));
  }
  BN_free(bn);

  // `name` belongs to the certificate and is not freed here. Setting it as the issuer too makes
  // the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(dns.data()), static_cast<int>(dns.size()),
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    return support::fail(openssl_error("cannot set the certificate's name"));

  // Starting a day back lets a client whose clock runs up to a day slow accept the new
  // certificate.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr))
    return support::fail(openssl_error("cannot set the validity"));
  if (!X509_set_pubkey(cert.get(), key.get())) return support::fail(openssl_error("cannot set the public key"));

  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return support::fail(openssl_error("cannot build the names"));
  for (std::string_view d : {std::string_view(dns), std::string_view("localhost")})
    if (auto r = add_dns(names.get(), d); !r) return support::fail(std::move(r.error()));
  add_ip(names.get(), "127.0.0.1");
  add_ip(names.get(), "::1");
  for (const auto& a : addresses) add_ip(names.get(), a);
  // The names are encoded into the certificate, not taken over, so `names` still frees them.
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT))
    return support::fail(openssl_error("cannot add the alternative names"));
  if (auto r = add_extension(cert.get(), NID_key_usage, "digitalSignature,keyEncipherment"); !r) return support::fail(std::move(r.error()));
  if (auto r = add_extension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return support::fail(std::move(r.error()));

  // The signature covers every field and extension set above, so signing comes last; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return support::fail(openssl_error("cannot sign the certificate"));

  // The null cipher writes the key unencrypted, which first_key needs because it refuses a pass
  // phrase.
  auto key_pem = pem_of([](BIO* b, void* k) {
    return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
  }, key.get());
  auto cert_pem = pem_of([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert.get());
  if (!key_pem || !cert_pem) return support::fail(openssl_error("cannot write PEM"));
  return NewPair{std::move(*key_pem), std::move(*cert_pem)};
}

// The reuse check: both texts read, the key is the certificate's own.
std::optional<TlsMaterial> reusable(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = read_text(cert_path);
  auto key_text = read_text(key_path);
  if (!cert_text || !key_text) return std::nullopt;
  auto key = first_key(*key_text);
  if (!key) return std::nullopt;
  auto cert = first_certificate(*cert_text);
  if (!cert) return std::nullopt;
  auto facts = facts_of(cert.get());
  if (!facts) return std::nullopt;
  // A key of another pair (say, a write cut off between the two files) would
  // make every handshake fail; a new pair is made instead.
  const bool belongs = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!belongs) return std::nullopt;
  return TlsMaterial{std::move(*cert_text), std::move(*key_text), std::move(facts->fingerprint), facts->expires_at,
                     false};
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  // ALPN wire format: a length byte, then that many characters, here 8 for "http/1.1". It is
  // static because `*out` is left pointing into it after the callback returns.
  static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // The handshake goes on without a chosen protocol instead of failing, so a client offering only
  // "h2" still connects.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Defined here because the header sees SSL_CTX only as an incomplete type. It drops one reference,
// so a holder that took its own keeps the context alive.
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// Repeats until neither suffix matches, so they may alternate: "mac.local." becomes "mac.local",
// then "mac". The match is case-sensitive, and the result may be empty.
std::string host_label(std::string_view host_name) {
  std::string_view s = host_name;
  for (;;) {
    if (!s.empty() && s.back() == '.') {
      s.remove_suffix(1);
    } else if (s.size() >= 6 && s.substr(s.size() - 6) == ".local") {
      s.remove_suffix(6);
    } else {
      break;
    }
  }
  return std::string(s);
}

// Truncation makes 0 cover both sides of the expiry: 3600 seconds before and 3600 seconds after
// both give 0, while 90000 seconds after gives -1.
std::int64_t TlsMaterial::days_left(std::int64_t now) const { return (expires_at - now) / 86400; }

// Reuse does not look at the expiry, the host name or the addresses; the last two matter only when
// a new pair is made.
support::Result<TlsMaterial> ensure_cert(const fs::path& cert_path, const fs::path& key_path,
                                         std::string_view host_name,
                                         const std::vector<std::string>& local_addresses) {
  if (auto kept = reusable(cert_path, key_path)) return std::move(*kept);
  auto pair = make_pair(host_name, local_addresses);
  if (!pair) return support::fail(std::move(pair.error()));
  // If the run stops after this write, the new key sits beside the old certificate; reusable finds
  // the mismatch next time and a fresh pair is made.
  if (auto w = state::write_private_atomically(key_path, pair->key_pem); !w) return support::fail(std::move(w.error()));
  if (auto w = state::write_private_atomically(cert_path, pair->cert_pem); !w)
    return support::fail(std::move(w.error()));
  // Parsing the PEM text just written gives the same fingerprint that a later run will compute
  // from the file.
  auto cert = first_certificate(pair->cert_pem);
  auto facts = cert ? facts_of(cert.get()) : std::nullopt;
  if (!facts) return support::fail("generated an unreadable certificate");
  return TlsMaterial{std::move(pair->cert_pem), std::move(pair->key_pem), std::move(facts->fingerprint),
                     facts->expires_at, true};
}

// Stops at the first real failure, so when the certificate cannot be deleted the key is left in
// place too.
support::Result<> remove_cert(const fs::path& cert_path, const fs::path& key_path) {
  for (const auto* p : {&cert_path, &key_path}) {
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) return support::fail(support::Error::from_errno(errno));
  }
  return {};
}

support::Result<ServerConfig> TlsMaterial::server_config() const {
  ServerConfig ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree{});
  if (!ctx) return support::fail(openssl_error("cannot make a TLS configuration"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // A connection that waits between requests gives its record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

  auto bio = memory_bio(certificate);
  bool first = true;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    if (!cert) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of PEM blocks is the normal end once a certificate has been read. With none
      // read, or with a damaged block, it is an error.
      if (!first && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return support::fail(support::Error(openssl_error("invalid certificate chain")));
    }
    // The first certificate is the server's own and the rest form its chain. Both calls take their
    // own reference, so `cert` can be freed each time round.
    const int ok = first ? SSL_CTX_use_certificate(ctx.get(), cert.get()) : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
    if (ok != 1) return support::fail(openssl_error("cannot use the certificate"));
    first = false;
  }
  auto key = first_key(private_key);
  if (!key) return support::fail("no private key in the key file");
  // The certificate is already loaded, so a key that belongs to another one is caught here rather
  // than during handshakes.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return support::fail(openssl_error("cannot use the private key"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_http11, nullptr);
  return ctx;
}

}  // namespace tls
