#pragma once
// The byte stream of one connection: TLS over TCP, or plain TCP. It is an
// Asio AsyncStream, so Beast's HTTP and WebSocket layers run over it as they
// would over either of the two. Heavy: include it only where a connection is
// served or taken over.

#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace http {

class Stream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using executor_type = Tcp::executor_type;

  explicit Stream(Tcp socket) : v_(std::in_place_type<Tcp>, std::move(socket)) {}
  explicit Stream(Tls stream) : v_(std::in_place_type<Tls>, std::move(stream)) {}

  executor_type get_executor() { return lowest().get_executor(); }

  Tcp& lowest() {
    if (auto* t = std::get_if<Tls>(&v_)) return t->next_layer();
    return std::get<Tcp>(v_);
  }
  // The TLS layer, or null for a plain connection.
  Tls* tls() { return std::get_if<Tls>(&v_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (auto* t = std::get_if<Tls>(&v_)) return t->async_read_some(buffers, std::forward<Token>(token));
    return std::get<Tcp>(v_).async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (auto* t = std::get_if<Tls>(&v_)) return t->async_write_some(buffers, std::forward<Token>(token));
    return std::get<Tcp>(v_).async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::variant<Tcp, Tls> v_;
};

}  // namespace http
