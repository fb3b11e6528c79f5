#pragma once
// The byte stream of one connection: TLS over TCP, or plain TCP. It is an
// Asio AsyncStream, so Beast's HTTP and WebSocket layers run over it as they
// would over either of the two. Heavy: include it only where a connection is
// served or taken over.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "server/http/tls_stream.hpp"

namespace http {

class Stream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = TlsStream;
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

  // Moves the connection onto `ex` (the context of another worker): the same
  // descriptor, TLS state and bytes taken in, now registered with that
  // context's poller, so that its reads and writes complete there. No
  // operation may be under way. A failure closes the connection.
  void move_to(const executor_type& ex, boost::system::error_code& ec) {
    Tcp& old = lowest();
    const auto local = old.local_endpoint(ec);
    const bool non_blocking = old.non_blocking();
    const auto fd = ec ? Tcp::native_handle_type(-1) : old.release(ec);
    if (ec) {
      boost::system::error_code ignored;
      old.close(ignored);
      return;
    }
    Tcp fresh(ex);
    fresh.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    if (non_blocking) fresh.non_blocking(true, ec);
    if (!ec) {
      if (auto* t = std::get_if<Tls>(&v_))
        t->replace_socket(std::move(fresh), ec);
      else
        v_.emplace<Tcp>(std::move(fresh));
    }
    if (ec) {
      boost::system::error_code ignored;
      lowest().close(ignored);
      fresh.close(ignored);
    }
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (auto* t = std::get_if<Tls>(&v_)) return t->async_read_some(buffers, std::forward<Token>(token));
    return std::get<Tcp>(v_).async_read_some(buffers, std::forward<Token>(token));
  }

  // Synchronous reads for Beast's synchronous parser calls. They wait when
  // nothing is ready; `read_ready` below is the form that never does.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (auto* t = std::get_if<Tls>(&v_)) return t->read_some(buffers, ec);
    return std::get<Tcp>(v_).read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Runs `read` (synchronous reads on this stream) so that none of them
  // waits: a read that would wait fails with would_block instead. Bytes the
  // TLS layer took in for an incomplete record stay with it for the next
  // read. Never call it while an asynchronous read is pending. (The TLS layer
  // may also write while it reads, for an alert; such a write is a few bytes
  // that fit the socket's empty send buffer of a connection that is reading a
  // request.)
  template <class Read>
  auto without_waiting(Read&& read) {
    if (auto* t = std::get_if<Tls>(&v_)) {
      // Its descriptor never waits; its reads wait only when asked to.
      struct Restore {
        Tls& tls;
        ~Restore() { tls.without_waiting = false; }
      } restore{*t};
      t->without_waiting = true;
      return read();
    }
    boost::system::error_code ec;
    lowest().non_blocking(true, ec);
    struct Restore {
      Tcp& socket;
      ~Restore() {
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
      }
    } restore{lowest()};
    return read();
  }

  // The TLS layer writes only the first buffer of a sequence per call, so a
  // WebSocket message (its frame head, then its payload) would leave as two
  // records in two segments. A small sequence is joined first and leaves in
  // one; the copy lives here until the next write, one write at a time, as
  // for any stream.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (auto* t = std::get_if<Tls>(&v_)) {
      const std::size_t size = boost::asio::buffer_size(buffers);
      const auto first = boost::asio::buffer_sequence_begin(buffers);
      const bool several = first != boost::asio::buffer_sequence_end(buffers) &&
                           boost::asio::const_buffer(*first).size() < size;
      if (several && size <= kJoinedWriteMax) {
        joined_.resize(size);
        boost::asio::buffer_copy(boost::asio::buffer(joined_), buffers);
        return t->async_write_some(boost::asio::const_buffer(joined_.data(), size), std::forward<Token>(token));
      }
      return t->async_write_some(buffers, std::forward<Token>(token));
    }
    return std::get<Tcp>(v_).async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Larger writes are worth the second record more than the copy; this much
  // stays held by an idle connection that wrote it.
  static constexpr std::size_t kJoinedWriteMax = 2048;

  std::variant<Tcp, Tls> v_;
  std::string joined_;
};

}  // namespace http
