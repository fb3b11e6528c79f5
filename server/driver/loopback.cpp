/*
 * Sends one HTTP request to the driver on loopback and gives back its answer or an error.
 * Client::send first tries a pooled connection, then a new one, and attempt does the exchange on
 * whichever it is given. The flags in Attempt steer what follows: whether the request may be
 * repeated and whether the connection may go back to the pool that copies of the client share.
 */
#include "server/driver/loopback.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/driver/idle_pool.hpp"

namespace driver::loopback {

namespace loopback_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleLimit = std::chrono::seconds(90);

}  // namespace loopback_detail

Client::Client() : pool_(std::make_shared<IdlePool>(loopback_detail::kIdleLimit)) {}

namespace loopback_detail {

struct Attempt {
  support::Result<Answer> answer;
  bool sent = false;  // the request went out whole
  // Set only when the whole reply was read and the driver keeps the connection open; otherwise
  // leftover bytes could be taken for the next reply.
  bool reusable = false;
};

asio::awaitable<Attempt> attempt(beast::tcp_stream& stream, const Request& request,
                                 std::chrono::steady_clock::time_point deadline) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(request.port));
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  req.body() = request.body;
  // Has to follow the body, since it works out the Content-Length from it.
  req.prepare_payload();
  // An absolute time on the stream, so the write and the reads below draw on one budget instead of
  // each getting a fresh one.
  stream.expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Attempt{support::fail(support::Error::from(wec)), false, false};
  beast::flat_buffer buffer;
  Answer answer;
  bool keep = false;
  if (request.read_body) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(request.body_limit);
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Attempt{support::fail(support::Error::from(rec)), true, false};
    auto& res = parser.get();
    answer.status = res.result_int();
    // Looked up from the status number, not taken from the line the driver sent.
    answer.reason = std::string(bhttp::obsolete_reason(res.result()));
    answer.body = std::move(res.body());
    keep = res.keep_alive();
  } else {
    bhttp::response_parser<bhttp::empty_body> parser;
    auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Attempt{support::fail(support::Error::from(rec)), true, false};
    answer.status = parser.get().result_int();
    answer.reason = std::string(bhttp::obsolete_reason(parser.get().result()));
    // The body is not read: the connection cannot carry another request.
  }
  co_return Attempt{std::move(answer), true, keep};
}

}  // namespace loopback_detail

boost::asio::awaitable<support::Result<Answer>> Client::send(Request request,
                                                             std::chrono::steady_clock::time_point deadline) const {
  using namespace loopback_detail;
  auto ex = co_await asio::this_coro::executor;
  // A pooled connection that the driver closed meanwhile fails before the
  // request went out; the request is then sent again on a new connection.
  if (auto pooled = pool_->take(request.port)) {
    beast::tcp_stream stream(std::move(*pooled));
    auto a = co_await attempt(stream, request, deadline);
    if (a.answer && a.reusable) pool_->give(request.port, stream.release_socket());
    // Once the request went out whole, an error is final: the driver may have acted on it, and a
    // repeat could do the work twice. Only an unfinished send falls through to the new connection.
    if (a.answer || a.sent) co_return std::move(a.answer);
  }
  beast::tcp_stream stream(ex);
  // The same deadline again: time spent on the pooled try is not given back.
  stream.expires_at(deadline);
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), request.port);
  auto [cec] = co_await stream.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return support::fail(support::Error::from(cec));
  auto a = co_await attempt(stream, request, deadline);
  if (a.answer && a.reusable) pool_->give(request.port, stream.release_socket());
  co_return std::move(a.answer);
}

}  // namespace driver::loopback
