#include "server/http/tls.hpp"

#include "server/http/https.hpp"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  auto dir = fs::path(testing::TempDir()) / ("tls-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Files {
  fs::path dir, cert, key;
  explicit Files(const std::string& name) : dir(scratch(name)), cert(dir / "vantrel-cert.pem"), key(dir / "vantrel-key.pem") {}
  support::Result<tls::TlsMaterial> ensure(std::string_view host = "studio",
                                           std::vector<std::string> addresses = {}) const {
    return tls::ensure_cert(cert, key, host, addresses);
  }
};

TEST(TlsCertificate, MadeOnceWithTheProfileThenReused) {
  const Files f("profile");
  auto made = f.ensure("Mac-mini.local.", {"192.168.1.20", "fe80::1%en0", "2001:db8::5"});
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(made->newly_made);
  EXPECT_EQ(mode_of(f.cert), 0600u);
  EXPECT_EQ(mode_of(f.key), 0600u);
  EXPECT_NE(slurp(f.key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS#8
  EXPECT_TRUE(std::regex_match(made->fingerprint, std::regex("[0-9a-f]{64}")));
  const auto der_hash = run("openssl x509 -in '" + f.cert.string() + "' -outform DER | sha256sum");
  EXPECT_EQ(der_hash.substr(0, 64), made->fingerprint);

  const auto text = run("openssl x509 -in '" + f.cert.string() + "' -noout -text");
  EXPECT_NE(text.find("Subject: CN = Mac-mini.local\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Mac-mini.local\n"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:Mac-mini.local, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
                      "IP Address:192.168.1.20, IP Address:2001:DB8:0:0:0:0:0:5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_EQ(text.find("CA:"), std::string::npos);
  const auto cn = run("openssl asn1parse -in '" + f.cert.string() + "' | grep -A1 commonName | head -2");
  EXPECT_NE(cn.find("UTF8STRING"), std::string::npos) << cn;
  // Valid from a day ago for 3650 days.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(made->expires_at - now), 3650.0 * 86400, 120);
  EXPECT_EQ(made->days_left(now + 1), 3649);  // a moment after it was made

  const auto cert_before = slurp(f.cert), key_before = slurp(f.key);
  auto again = f.ensure("another-host");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newly_made);
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(again->expires_at, made->expires_at);
  EXPECT_EQ(again->certificate, cert_before);
  EXPECT_EQ(slurp(f.cert), cert_before);
  EXPECT_EQ(slurp(f.key), key_before);
}

TEST(TlsCertificate, BrokenOrMismatchedFilesGiveANewPair) {
  const Files other("other");
  ASSERT_TRUE(other.ensure());
  struct Case {
    const char* why;
    std::function<void(const Files&)> damage;
  };
  const Case cases[] = {
      {"garbage key", [](const Files& f) { std::ofstream(f.key) << "not a key"; }},
      {"garbage certificate", [](const Files& f) { std::ofstream(f.cert) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }},
      {"missing key", [](const Files& f) { fs::remove(f.key); }},
      {"missing certificate", [](const Files& f) { fs::remove(f.cert); }},
      {"key of another pair", [&](const Files& f) { fs::copy_file(other.key, f.key, fs::copy_options::overwrite_existing); }},
      {"key not UTF-8", [](const Files& f) { std::ofstream(f.key, std::ios::app) << "\xff"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Files f("damaged");
    auto first = f.ensure();
    ASSERT_TRUE(first);
    c.damage(f);
    auto second = f.ensure();
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->newly_made);
    EXPECT_NE(second->fingerprint, first->fingerprint);
    EXPECT_TRUE(second->server_config()) << "the new pair belongs together";
    auto third = f.ensure();
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->newly_made);
    EXPECT_EQ(third->fingerprint, second->fingerprint);
  }
}

TEST(TlsCertificate, HostLabelAndBadNames) {
  EXPECT_EQ(tls::host_label("Mac-mini.local."), "Mac-mini");
  EXPECT_EQ(tls::host_label("mac.local.local"), "mac");
  EXPECT_EQ(tls::host_label("mac.local..local.."), "mac");
  EXPECT_EQ(tls::host_label("Studio.LOCAL"), "Studio.LOCAL");
  EXPECT_EQ(tls::host_label("vantrel"), "vantrel");
  const Files f("badname");
  auto r = f.ensure("Büro");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(f.key));
  EXPECT_FALSE(fs::exists(f.cert));
}

TEST(TlsCertificate, DaysLeftTruncatesTowardZero) {
  tls::TlsMaterial m;
  m.expires_at = 100 * 86400;
  const std::int64_t day = 86400;
  EXPECT_EQ(m.days_left(m.expires_at - 30 * day), 30);
  EXPECT_EQ(m.days_left(m.expires_at - 30 * day + 3600), 29);
  EXPECT_EQ(m.days_left(m.expires_at - day + 1), 0);
  EXPECT_EQ(m.days_left(m.expires_at + day - 1), 0);
  EXPECT_EQ(m.days_left(m.expires_at + 3 * day + 5), -3);
}

TEST(TlsCertificate, RemoveIgnoresMissingFiles) {
  const Files f("remove");
  EXPECT_TRUE(tls::remove_cert(f.cert, f.key));
  ASSERT_TRUE(f.ensure());
  EXPECT_TRUE(tls::remove_cert(f.cert, f.key));
  EXPECT_FALSE(fs::exists(f.cert) || fs::exists(f.key));
  fs::create_directories(f.cert / "inside");  // a folder cannot be unlinked
  EXPECT_FALSE(tls::remove_cert(f.cert, f.key));
}

// A handshake between the server configuration and an OpenSSL client over a
// pair of memory pipes; gives the agreed ALPN protocol, or none on failure.
// With `client_ctx`, that configuration is used, set up for `host`.
std::optional<std::string> handshake(SSL_CTX* server_ctx, const unsigned char* alpn, unsigned alpn_len, int version,
                                     SSL_CTX* given_client = nullptr, std::string_view host = {}) {
  SSL_CTX* client_ctx = given_client;
  if (!client_ctx) {
    client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_ctx, version);
    SSL_CTX_set_max_proto_version(client_ctx, version);
  }
  SSL* client = SSL_new(client_ctx);
  if (given_client && !https::prepare(client, host)) return std::nullopt;
  SSL* server = SSL_new(server_ctx);
  if (alpn) SSL_set_alpn_protos(client, alpn, alpn_len);
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool c_done = false, s_done = false, failed = false;
  for (int i = 0; i < 100 && !(c_done && s_done) && !failed; ++i) {
    if (!c_done) {
      int r = SSL_do_handshake(client);
      if (r == 1) c_done = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!s_done) {
      int r = SSL_do_handshake(server);
      if (r == 1) s_done = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  std::optional<std::string> out;
  if (c_done && s_done) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client, &p, &len);
    out = std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), len);
  }
  SSL_free(client);
  SSL_free(server);
  if (!given_client) SSL_CTX_free(client_ctx);
  return out;
}

TEST(TlsServerConfig, AgreesHttp11OverTls12And13) {
  const Files f("config");
  auto m = f.ensure();
  ASSERT_TRUE(m);
  auto config = m->server_config();
  ASSERT_TRUE(config) << config.error().chain();
  static const unsigned char h2_and_h1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    EXPECT_EQ(handshake(config->get(), h2_and_h1, sizeof h2_and_h1, version), "http/1.1");
    EXPECT_EQ(handshake(config->get(), nullptr, 0, version), "");
  }
  EXPECT_FALSE(handshake(config->get(), nullptr, 0, TLS1_1_VERSION));

  tls::TlsMaterial broken = *m;
  broken.private_key = "none";
  EXPECT_FALSE(broken.server_config());
  broken = *m;
  broken.certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(broken.server_config());
}

// The outgoing side trusts the built-in web roots, never the server's own
// self-signed certificate, and checks the host it connects to.
TEST(HttpsConnector, TrustsOnlyItsRootsAndChecksTheHost) {
  EXPECT_GT(https::builtin_root_count(), 100u);
  const Files f("connector");
  auto m = f.ensure("studio", {"192.0.2.7"});
  ASSERT_TRUE(m);
  auto server = m->server_config();
  ASSERT_TRUE(server);
  auto web = https::connector();
  ASSERT_TRUE(web);
  EXPECT_FALSE(handshake(server->get(), nullptr, 0, 0, web.get(), "localhost"));

  // Trusting that very certificate as its root, the same client gets through
  // for the names the certificate holds, and only for them.
  const std::string_view own[] = {m->certificate};
  auto pinned = https::connector_trusting(own);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(handshake(server->get(), nullptr, 0, 0, pinned->get(), "localhost"), "http/1.1");
  EXPECT_EQ(handshake(server->get(), nullptr, 0, 0, pinned->get(), "studio.local"), "http/1.1");
  EXPECT_EQ(handshake(server->get(), nullptr, 0, 0, pinned->get(), "192.0.2.7"), "http/1.1");
  EXPECT_FALSE(handshake(server->get(), nullptr, 0, 0, pinned->get(), "example.com"));
  EXPECT_FALSE(handshake(server->get(), nullptr, 0, 0, pinned->get(), "192.0.2.8"));
}

}  // namespace
