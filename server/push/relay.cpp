/*
 * Seals notification payloads, writes the JSON bodies for the relay and posts them over HTTPS.
 * `push` and `activity` build a body and hand it to `send`, which checks and splits the URL and
 * races `request_once` against the time limit. `request_once` takes a pooled connection or opens
 * one with `connect`, and `exchange` writes the request and reads the answer on it. `push` sends
 * the ciphertext as given, so the caller has to run `encrypt` first. Copies of a client share one
 * `Shared`, whose mutex guards the idle connections. Failures to reach the relay come back as an
 * Answer with status 0 and a text.
 */
#include "server/push/relay.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/push/base64.hpp"
#include "server/runtime/time.hpp"

namespace push {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::string_view kUserAgent = "vantrel-core/0.6.0";
// Counted per host and port. A connection given back beyond this number is closed instead of kept.
constexpr std::size_t kIdlePerHost = 8;
// 1 MiB, a bound on what a single answer can make the client hold in memory.
constexpr std::uint64_t kMaxAnswerBody = 1 << 20;

// Both strings are taken as they stand, surrounding spaces included; the URL is first checked when
// something is sent to it. Any other shape of registration gives none.
std::optional<Ticket> Ticket::from_registration(const json::Value& r) {
  if (!r.is_object()) return std::nullopt;
  auto url = r.find("relayUrl");
  auto ticket = r.find("ticket");
  if (url == r.end() || ticket == r.end() || !url->is_string() || !ticket->is_string()) return std::nullopt;
  return Ticket{url->get<std::string>(), ticket->get<std::string>()};
}

// The sealed form is nonce, ciphertext, tag. GCM keeps the length of the text, so 5 bytes of
// plaintext become 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
std::optional<std::string> encrypt(std::string_view key, std::string_view plaintext) {
  // GCM loses its protection if a nonce repeats under the same key, so each call draws a new one
  // and gives up if the system has no random bytes.
  unsigned char nonce[12];
  if (getentropy(nonce, sizeof nonce) != 0) return std::nullopt;
  auto raw = base64::decode(key, base64::Padding::required);
  // OpenSSL reads 32 bytes through a bare pointer and cannot know the real length, so a shorter
  // key must not get past this line.
  if (!raw || raw->size() != 32) return std::nullopt;
  // The owning pointer frees the context on each of the early returns below.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string out(sizeof nonce + plaintext.size() + 16, '\0');
  std::memcpy(out.data(), nonce, sizeof nonce);
  auto* key_bytes = reinterpret_cast<const unsigned char*>(raw->data());
  auto* sealed = reinterpret_cast<unsigned char*>(out.data() + sizeof nonce);
  int len = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_bytes, nonce) != 1) return std::nullopt;
  // With an empty plaintext this step is skipped and `len` stays 0; the result is then just nonce
  // and tag, 28 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), sealed, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  // GCM has no padding, so this adds no bytes, but the tag can be read only once the encryption is
  // finished.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed + len, &tail) != 1) return std::nullopt;
  // The tag goes straight after the ciphertext, into the 16 bytes reserved for it at the end of
  // `out`.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed + plaintext.size()) != 1) return std::nullopt;
  return base64::encode(out);
}

// Without a collapse id the key is left out altogether; an empty id is still written.
std::string push_body(const Ticket& ticket, std::string_view ciphertext, const std::optional<std::string>& collapse_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ticket");
  w.string(ticket.ticket);
  w.key("ciphertext");
  w.string(ciphertext);
  if (collapse_id) {
    w.key("collapseId");
    w.string(*collapse_id);
  }
  w.end_object();
  return out;
}

// Absence is written in two ways: `estimatedEnd` and `reason` become null, while the piece
// members, `urgent` and the dates lose their key. Keys appear in the order of the calls, and the
// tests compare the whole text, so moving a block changes the expected body.
std::string activity_body(const ActivitySend& send) {
  const auto& m = send.message;
  const auto& cs = m.content_state;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ticket");
  w.string(send.ticket.ticket);
  w.key("event");
  w.string(event_text(m.event));
  w.key("contentState");
  w.begin_object();
  w.key("phase");
  w.string(phase_text(cs.phase));
  w.key("progress");
  w.float_number(cs.progress);
  w.key("estimatedEnd");
  if (cs.estimated_end) w.signed_number(*cs.estimated_end);
  else w.null();
  w.key("reason");
  if (cs.reason) w.string(*cs.reason);
  else w.null();
  w.key("tool");
  w.string(cs.tool == Tool::laser ? "laser" : "spindle");
  if (cs.piece) {
    w.key("piece");
    w.unsigned_number(*cs.piece);
  }
  if (cs.piece_count) {
    w.key("pieceCount");
    w.unsigned_number(*cs.piece_count);
  }
  w.end_object();
  if (m.urgent) {
    w.key("urgent");
    w.boolean(*m.urgent);
  }
  if (m.stale_date) {
    w.key("staleDate");
    w.signed_number(*m.stale_date);
  }
  if (m.dismissal_date) {
    w.key("dismissalDate");
    w.signed_number(*m.dismissal_date);
  }
  w.end_object();
  return out;
}

// Text that is not JSON, or JSON that is not an object, gives an empty string. A "reason" that is
// not a string is passed over, so "error" can still supply the text.
std::string answer_text(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  for (const char* key : {"reason", "error"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Held through a shared pointer by the clients and by each running request, so the pool and the
// TLS context last until the last of them is done.
struct RelayClient::Shared {
  https::ClientConfig config;
  asio::ssl::context tls;
  std::chrono::steady_clock::duration limit;
  std::mutex mutex;
  // Keyed by host and port. Connections are added and taken at the back, so the one used most
  // recently goes out first.
  std::map<std::string, std::vector<std::unique_ptr<Stream>>> idle;

  // The asio context frees the SSL_CTX it was built from when it is destroyed. The extra reference
  // taken first leaves the config's own handle valid.
  Shared(https::ClientConfig c, std::chrono::steady_clock::duration l)
      : config(c), tls((SSL_CTX_up_ref(c.get()), c.get())), limit(l) {}

  // An idle connection to the host that still looks open. One the relay has
  // closed (or written to) meanwhile is readable while idle and is dropped
  // here, so that a request is never sent over it and then resent.
  std::unique_ptr<Stream> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      // Taken out of the pool before it is tested, so a connection that fails the test is closed
      // at the end of this round and the next one is tried.
      auto s = std::move(it->second.back());
      it->second.pop_back();
      pollfd fd{beast::get_lowest_layer(*s).socket().native_handle(), POLLIN, 0};
      // A timeout of 0 makes this return at once, so the lock is not held while waiting. Only 0
      // means a quiet connection; data, a hang-up or an error of poll itself all drop it.
      if (::poll(&fd, 1, 0) == 0) return s;
    }
    return nullptr;
  }
  // The caller must have read the last answer to its end. When the list is full, the connection is
  // closed as `s` goes out of scope.
  void give_back(const std::string& key, std::unique_ptr<Stream> s) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() < kIdlePerHost) list.push_back(std::move(s));
  }
};

RelayClient RelayClient::make_default() { return RelayClient(https::relay_connector()); }

RelayClient::RelayClient(https::ClientConfig tls, std::chrono::steady_clock::duration limit)
    : shared_(std::make_shared<Shared>(std::move(tls), limit)) {}

asio::awaitable<Answer> RelayClient::push(Ticket ticket, std::string ciphertext,
                                          std::optional<std::string> collapse_id) const {
  // Only the ticket string goes into the body; the relay URL just says where to send it.
  std::string body = push_body(ticket, ciphertext, collapse_id);
  return send(std::move(ticket.relay_url), "/v1/push", std::move(body));
}

asio::awaitable<Answer> RelayClient::activity(ActivitySend s) const {
  std::string body = activity_body(s);
  return send(std::move(s.ticket.relay_url), "/v1/activity", std::move(body));
}

namespace {

// An IPv6 host is needed in two forms. For the authority [::1]:8443, `host` is ::1 for the
// resolver and TLS, while `host_header` keeps the brackets and the port.
struct RelayEndpoint {
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;
  std::string key() const { return host + ":" + port; }
};

// Just one of the two is set. `request_once` stops on an answer and goes round again without one.
struct Exchange {
  std::optional<Answer> answer;          // a response, or a failure that ends the request
  boost::system::error_code early;       // a reused connection that took no request
};

// On failure returns null and fills `what` with the step that failed and `ec` with its code; the
// caller joins them into the answer's text.
asio::awaitable<std::unique_ptr<Stream>> connect(RelayClient::Shared& shared, const RelayEndpoint& t,
                                                 boost::system::error_code& ec, std::string& what) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    ec = rec;
    what = "cannot resolve the relay " + t.host;
    co_return nullptr;
  }
  auto stream = std::make_unique<Stream>(ex, shared.tls);
  // Tries the resolved addresses in turn until one accepts.
  auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ec = cec;
    what = "cannot connect to the relay";
    co_return nullptr;
  }
  // Has to come before the handshake, which works with whatever is set on the handle by then.
  if (auto prepared = https::prepare(stream->native_handle(), t.host); !prepared) {
    ec = asio::error::invalid_argument;
    what = prepared.error().chain();
    co_return nullptr;
  }
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    ec = hec;
    what = "TLS with the relay failed";
    co_return nullptr;
  }
  co_return stream;
}

// `keep` is set only when the whole answer has been read, so after any failure the caller lets the
// connection close.
asio::awaitable<Exchange> exchange(RelayClient::Shared& shared, Stream& stream, bool reused,
                                   const bhttp::request<bhttp::string_body>& request, const RelayEndpoint& t, bool& keep) {
  Exchange out;
  auto [wec, wn] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) {
    // On a reused connection a failed write is no answer, which makes `request_once` try a fresh
    // one. On a fresh connection the failure is final.
    if (reused) out.early = wec;
    else out.answer = Answer{0, "cannot send to the relay: " + wec.message()};
    co_return out;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxAnswerBody);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    // The relay may have taken the notification before it closed: sending it
    // again could tell the device twice, so this is the request's answer.
    out.answer = Answer{0, "the relay closed the connection before answering: " + hec.message()};
    co_return out;
  }
  // Read before the body, so that the status is known even if the body then fails.
  const auto status = static_cast<std::uint16_t>(parser.get().result_int());
  // Goes on with the same buffer and parser, because the header read may already have taken in
  // part of the body.
  auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)bn;
  if (bec) {
    // The status stands; a body that cannot be read gives no reason.
    out.answer = Answer{status, {}};
    co_return out;
  }
  // Only now is nothing of this answer left on the connection; leftover bytes would be taken for
  // the start of the next one.
  keep = parser.get().keep_alive();
  out.answer = Answer{status, answer_text(parser.get().body())};
  (void)shared;
  (void)t;
  co_return out;
}

// The parameters are held by value because the coroutine runs only once it is awaited. The second
// round happens only after a pooled connection failed on writing; a fresh connection gives an
// answer in the first.
asio::awaitable<Answer> request_once(std::shared_ptr<RelayClient::Shared> shared, RelayEndpoint t, std::string body) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, t.target, 11};
  request.set(bhttp::field::host, t.host_header);
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::user_agent, kUserAgent);
  request.body() = std::move(body);
  // Works out Content-Length from the body, so it has to follow the line that sets it.
  request.prepare_payload();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A pooled connection that fails while the request is written took none
    // of it; the request then goes once more over a fresh connection.
    auto stream = attempt == 0 ? shared->take(t.key()) : nullptr;
    const bool reused = stream != nullptr;
    if (!stream) {
      boost::system::error_code ec;
      std::string what;
      stream = co_await connect(*shared, t, ec, what);
      if (!stream) co_return Answer{0, what + ": " + ec.message()};
    }
    bool keep = false;
    auto result = co_await exchange(*shared, *stream, reused, request, t, keep);
    if (result.answer) {
      if (keep) shared->give_back(t.key(), std::move(stream));
      co_return std::move(*result.answer);
    }
  }
  co_return Answer{0, "the relay closed the connection before answering"};
}

}  // namespace

// Trailing slashes are cut because `path` brings its own: a base ending in /base// with /v1/push
// gives /base/v1/push.
asio::awaitable<Answer> RelayClient::send(std::string relay_url, std::string path, std::string body) const {
  using namespace asio::experimental::awaitable_operators;
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.pop_back();
  // The parsed URL is only a view into this string, which must stay alive and unchanged while
  // `parsed` is in use.
  const std::string full = relay_url + path;
  auto parsed = boost::urls::parse_absolute_uri(full);
  if (!parsed) co_return Answer{0, "the relay URL " + full + " is not valid: " + parsed.error().message()};
  // Notifications go over TLS only: a relay that is not https is never contacted.
  if (parsed->scheme_id() != boost::urls::scheme::https)
    co_return Answer{0, "the relay URL " + full + " is not https"};
  RelayEndpoint t;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    // The encoded form of an IPv6 host still has its brackets, so the first and last characters
    // are cut off.
    std::string h(parsed->encoded_host());
    t.host = h.size() >= 2 ? h.substr(1, h.size() - 2) : h;
  } else {
    t.host = parsed->host();
  }
  if (t.host.empty()) co_return Answer{0, "the relay URL " + full + " names no host"};
  // A colon with no number after it counts as no port, which means 443.
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "443";
  t.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  // One limit covers the whole of `request_once`, both rounds included, so a second try gets only
  // the time that is left.
  auto limit = rt::sleep_for(shared_->limit);
  auto request = request_once(shared_, std::move(t), std::move(body));
  // Whichever finishes first cancels the other, and index 0 is the request. A request cut off
  // before its answer does not reach `give_back`, so its half-used connection is not pooled.
  auto outcome = co_await (std::move(request) || std::move(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return Answer{0, "the relay did not answer in time"};
}

}  // namespace push
