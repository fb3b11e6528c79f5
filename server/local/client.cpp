#include "server/local/client.hpp"

#include <openssl/ssl.h>

#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/crash/crash.hpp"
#include "server/runtime/time.hpp"

namespace local {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

int AnyCertificate::verify(int /*preverified*/, X509_STORE_CTX* /*chain*/) { return 1; }

std::shared_ptr<SSL_CTX> loopback_tls() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), [](SSL_CTX* c) { SSL_CTX_free(c); });
  // Only a failed allocation stops these: the names are all the library's own.
  bool made = ctx != nullptr;
  // Each step runs only if those before it succeeded, so a null context never reaches a setter and
  // a single check at the end covers them all.
  made = made && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
  made = made && SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1;
  made = made && SSL_CTX_set_ciphersuites(ctx.get(),
                                          "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                          "TLS_CHACHA20_POLY1305_SHA256") == 1;
  made = made && SSL_CTX_set_cipher_list(ctx.get(),
                                         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1;
  made = made && SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") == 1;
  made = made && SSL_CTX_set1_sigalgs_list(ctx.get(),
                                           "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:"
                                           "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:"
                                           "RSA+SHA256") == 1;
  if (!made) crash::panic("cannot make the loopback TLS configuration");
  // With SSL_VERIFY_PEER a failed chain check would end the handshake; the callback's 1 overrides
  // that result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &AnyCertificate::verify);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

namespace {

// An origin-form target: "/" and then visible ASCII only, so nothing in it can
// end the request line or start a header.
bool valid_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The bytes are read as unsigned so that those from 0x80 up fail the upper bound instead of
  // turning negative where char is signed. "/api/health x" is refused at its space, 0x20.
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

template <class Stream>
asio::awaitable<support::Result<Reply>> exchange(Stream& stream, const std::string& method, const std::string& path) {
  // The lookup is case-sensitive: "GET" is known, "get" is not. This check and the next come
  // before the write, so a refused request sends no HTTP bytes, though the connection is already
  // open.
  const bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) co_return support::fail("unknown HTTP method \"" + method + "\"");
  if (!valid_target(path)) co_return support::fail("invalid request target \"" + path + "\"");
  bhttp::request<bhttp::empty_body> request{verb, path, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  auto [wec, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return support::fail(support::Error::from(wec));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Replaces Beast's default body limit, which would turn a larger reply into an error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may announce a content length but carries no body; without this the parser
  // would wait for bytes that never come.
  if (verb == bhttp::verb::head) parser.skip(true);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (rec) co_return support::fail(support::Error::from(rec));
  auto response = parser.release();
  co_return Reply{response.result_int(), std::move(response.body())};
}

}  // namespace

// The strings are taken by value so that they live in the coroutine's frame; `exchange` only
// borrows them, and is awaited here before the frame ends.
asio::awaitable<support::Result<Reply>> connect(std::uint16_t port, std::string method, std::string path) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port);

  tcp::socket first(ex);
  auto [cec] = co_await first.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return support::fail(support::Error::from(cec));

  auto config = loopback_tls();
  SSL_CTX_up_ref(config.get());  // the Asio context owns the reference it is given
  asio::ssl::context context(config.get());
  asio::ssl::stream<tcp::socket> secure(std::move(first), context);
  SSL_set_tlsext_host_name(secure.native_handle(), "localhost");
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (!hec) co_return co_await exchange(secure, method, path);
  // Dropped by the deadline of `request`: no second connection.
  if (hec == asio::error::operation_aborted) co_return support::fail(support::Error::from(hec));

  // Whatever made the handshake fail, the server may speak plain HTTP.
  boost::system::error_code ignored;
  // The result does not matter, since this socket is not used again. Closing it first lets a
  // server that handles one connection at a time move on to the next.
  secure.next_layer().close(ignored);
  // The TLS hello has already gone out on the first connection, so the plain request needs a new
  // one to begin at its first byte.
  tcp::socket plain(ex);
  auto [pec] = co_await plain.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (pec) co_return support::fail(support::Error::from(pec));
  co_return co_await exchange(plain, method, path);
}

asio::awaitable<support::Result<Reply>> request(std::uint16_t port, std::string method, std::string path) {
  using namespace asio::experimental::awaitable_operators;
  auto attempt = connect(port, std::move(method), std::move(path));
  auto limit = rt::sleep_for(kAnswerLimit);
  // Neither coroutine starts before this line. The first to finish cancels the other, and index 0
  // means `connect` won. A failed result is still a normal finish, so a refused connection is
  // reported at once with its own error and not after the three seconds.
  auto outcome = co_await (std::move(attempt) || std::move(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return support::fail("the server did not answer");
}

}  // namespace local
