#pragma once
// TLS over one TCP socket, served by OpenSSL writing the socket itself and
// reading it through a small intake of this stream's own. Asio's TLS stream
// passes every record through two 17 KiB buffers of its own that live as long
// as the connection, most of what an idle connection holds; here the record
// buffers are OpenSSL's, held while a record is under way and given back
// between them (SSL_MODE_RELEASE_BUFFERS), and the intake is a few hundred
// bytes.
//
// The wait for the peer is an Asio read into the intake, not a wait for
// readiness: Asio re-registers the descriptor with the system for every
// readiness wait, a system call per record, while its reads use the
// registration it keeps. OpenSSL reads ahead (a record and whatever follows it
// in one call rather than its head, then its body), and a read that came back
// short tells that the socket had nothing more at that moment: the next read
// goes straight to the wait instead of asking the system once more for
// nothing.
//
// The operations are those of Asio's stream that the server uses: the
// server handshake, reads and writes of some bytes (asynchronous, and a
// synchronous read), and the shutdown that sends close_notify. As with Asio's
// stream, at most one read and one write may be under way, and every
// operation runs on the connection's strand: OpenSSL's state is not shared
// between threads.
//
// Heavy: include it only where a connection is served.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <algorithm>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

namespace http {

class TlsStream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using executor_type = Tcp::executor_type;
  using error_code = boost::system::error_code;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TlsStream(Tcp socket, boost::asio::ssl::context& context)
      : socket_(std::move(socket)), ssl_(::SSL_new(context.native_handle())), intake_(std::make_unique<Intake>()) {
    if (!ssl_) throw std::bad_alloc();
    ::SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
    ::SSL_set_read_ahead(ssl_.get(), 1);
    error_code ec;
    // OpenSSL reads and writes the descriptor itself, and must never wait.
    socket_.native_non_blocking(true, ec);
    if (ec) throw std::bad_alloc();
    intake_->fd = socket_.native_handle();
    BIO* in = ::BIO_new(intake_method());
    BIO* out = ::BIO_new_socket(intake_->fd, BIO_NOCLOSE);
    if (!in || !out) {
      ::BIO_free(in);
      ::BIO_free(out);
      throw std::bad_alloc();
    }
    ::BIO_set_data(in, intake_.get());
    ::BIO_set_init(in, 1);
    ::SSL_set_bio(ssl_.get(), in, out);  // the connection's state owns both now
  }
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  executor_type get_executor() { return socket_.get_executor(); }
  // Takes `socket`, which holds this connection's own descriptor, in place of
  // the socket it had (given up by `release`): the connection, its TLS state
  // and the bytes taken in for it go on through the new one, on whatever
  // context that belongs to. No operation may be under way.
  void replace_socket(Tcp socket, error_code& ec) {
    if (socket.native_handle() != intake_->fd) {
      ec = boost::asio::error::bad_descriptor;
      return;
    }
    socket_ = std::move(socket);
    socket_.native_non_blocking(true, ec);
  }
  Tcp& next_layer() { return socket_; }
  Tcp& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    Kind kind = type == boost::asio::ssl::stream_base::server ? Kind::accept : Kind::connect;
    return start<void(error_code)>(kind, {}, {}, std::forward<Token>(token));
  }
  // Sends close_notify; the peer's own is not awaited.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(Kind::shutdown, {}, {}, std::forward<Token>(token));
  }
  // The bytes of one record at most, into the first buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto first = first_of<boost::asio::mutable_buffer>(buffers);
    return start<void(error_code, std::size_t)>(Kind::read, first, {}, std::forward<Token>(token));
  }
  // From the first buffer of `buffers`.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto first = first_of<boost::asio::const_buffer>(buffers);
    return start<void(error_code, std::size_t)>(Kind::write, {}, first, std::forward<Token>(token));
  }

  // Writes what OpenSSL takes at once of `buffer`, without waiting: the bytes
  // taken, 0 when it would have to wait for the socket or the peer. A write
  // that took nothing is to be made again with the same bytes (as the next
  // asynchronous write does), since OpenSSL may hold part of them already.
  std::size_t write_now(boost::asio::const_buffer buffer, error_code& ec) {
    Step s = step(Kind::write, {}, buffer);
    if (s.want != Want::done) return 0;
    ec = s.ec;
    return s.n;
  }

  // A synchronous read. It waits for the peer, unless `without_waiting` is
  // set, when it fails with would_block instead.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    auto first = first_of<boost::asio::mutable_buffer>(buffers);
    // Whatever came since the last read is wanted here, without a wait.
    intake_->drained = false;
    for (;;) {
      Step s = step(Kind::read, first, {});
      if (s.want == Want::done) {
        ec = s.ec;
        return s.n;
      }
      if (without_waiting) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      socket_.wait(s.want == Want::read ? Tcp::wait_read : Tcp::wait_write, ec);
      if (ec) return 0;
      intake_->drained = false;
    }
  }
  bool without_waiting = false;

  // Sends close_notify, waiting for the socket as it needs.
  void shutdown(error_code& ec) {
    for (;;) {
      Step s = step(Kind::shutdown, {}, {});
      if (s.want == Want::done) {
        ec = s.ec;
        return;
      }
      socket_.wait(s.want == Want::read ? Tcp::wait_read : Tcp::wait_write, ec);
      if (ec) return;
      intake_->drained = false;
    }
  }

 private:
  enum class Kind { accept, connect, read, write, shutdown };
  enum class Want { done, read, write };
  struct Step {
    Want want = Want::done;
    error_code ec;
    std::size_t n = 0;
  };
  struct FreeSsl {
    void operator()(SSL* s) const { ::SSL_free(s); }
  };

  // What OpenSSL reads comes from here: the bytes of the last wait's read,
  // then the socket itself. Its place never moves, since OpenSSL holds it.
  struct Intake {
    // Holds a small record (a socket.io event, a request head) whole.
    static constexpr std::size_t kSize = 512;
    int fd = -1;
    std::size_t begin = 0, end = 0;
    // The socket had nothing more when it was last read.
    bool drained = false;
    // The peer's end of the stream was met.
    bool eof = false;
    char bytes[kSize];
  };

  static int intake_read(BIO* bio, char* out, int len) {
    auto* in = static_cast<Intake*>(::BIO_get_data(bio));
    ::BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    const auto want = static_cast<std::size_t>(len);
    if (in->begin < in->end) {
      const std::size_t n = std::min(want, in->end - in->begin);
      std::memcpy(out, in->bytes + in->begin, n);
      in->begin += n;
      if (in->begin == in->end) in->begin = in->end = 0;
      return static_cast<int>(n);
    }
    if (in->eof) return 0;
    if (in->drained) {
      ::BIO_set_retry_read(bio);
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(in->fd, out, want, 0);
      if (n > 0) {
        in->drained = static_cast<std::size_t>(n) < want;
        return static_cast<int>(n);
      }
      if (n == 0) {
        in->eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        in->drained = true;
        ::BIO_set_retry_read(bio);
      }
      return -1;
    }
  }

  static long intake_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_EOF: {
        auto* in = static_cast<Intake*>(::BIO_get_data(bio));
        return in->eof && in->begin == in->end ? 1 : 0;
      }
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }

  static BIO_METHOD* intake_method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection intake");
      if (!m || ::BIO_meth_set_read(m, intake_read) != 1 || ::BIO_meth_set_ctrl(m, intake_ctrl) != 1)
        throw std::bad_alloc();
      return m;
    }();
    return method;
  }

  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One call into OpenSSL.
  Step step(Kind kind, boost::asio::mutable_buffer in, boost::asio::const_buffer out) {
    ::ERR_clear_error();
    int r = 0;
    switch (kind) {
      case Kind::accept: r = ::SSL_accept(ssl_.get()); break;
      case Kind::connect: r = ::SSL_connect(ssl_.get()); break;
      case Kind::read:
        if (in.size() == 0) return {};
        r = ::SSL_read(ssl_.get(), in.data(), static_cast<int>(std::min<std::size_t>(in.size(), 1 << 30)));
        break;
      case Kind::write:
        if (out.size() == 0) return {};
        r = ::SSL_write(ssl_.get(), out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 1 << 30)));
        break;
      case Kind::shutdown:
        r = ::SSL_shutdown(ssl_.get());
        // 0: ours is sent and the peer's not yet read, which is enough.
        if (r >= 0) return {};
        break;
    }
    if (r > 0) {
      Step s;
      if (kind == Kind::read || kind == Kind::write) s.n = static_cast<std::size_t>(r);
      return s;
    }
    const int saved_errno = errno;
    switch (::SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ: return {Want::read, {}, 0};
      case SSL_ERROR_WANT_WRITE: return {Want::write, {}, 0};
      case SSL_ERROR_ZERO_RETURN: return {Want::done, boost::asio::error::eof, 0};
      case SSL_ERROR_SYSCALL:
        if (::ERR_peek_error() == 0 && saved_errno != 0)
          return {Want::done, error_code(saved_errno, boost::system::system_category()), 0};
        if (::ERR_peek_error() == 0) return {Want::done, boost::asio::ssl::error::stream_truncated, 0};
        break;
      default: break;
    }
    unsigned long e = ::ERR_get_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return {Want::done, boost::asio::ssl::error::stream_truncated, 0};
    if (e == 0) return {Want::done, boost::asio::ssl::error::stream_truncated, 0};
    return {Want::done, error_code(static_cast<int>(e), boost::asio::error::get_ssl_category()), 0};
  }

  // One operation: OpenSSL is called until it is done, waiting on the socket
  // when it asks. A result found at once is handed over through a post, never
  // from inside the call that started the operation. `Count`: the operation
  // completes with the bytes moved, else with the error alone.
  template <bool Count>
  struct Op {
    TlsStream* stream;
    Kind kind;
    boost::asio::mutable_buffer in;
    boost::asio::const_buffer out;
    bool waited = false;
    bool readiness_wait = false;  // the op waits for the socket to be ready

    struct Finished {};

    struct Received {};

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (ec) return finish(self, ec, 0);
      // The socket was found ready: what it holds is to be read, whatever
      // the last read found. Without this a write or a shutdown that needs
      // the peer would find the intake drained again and again, and wait for
      // a readiness that is already there, for ever.
      if (std::exchange(readiness_wait, false)) stream->intake_->drained = false;
      Step s = stream->step(kind, in, out);
      if (s.want == Want::done) {
        if (waited) return finish(self, s.ec, s.n);
        waited = true;
        auto done = boost::asio::append(std::move(self), s.ec, s.n, Finished{});
        return boost::asio::post(std::move(done));
      }
      waited = true;
      // A read (or a handshake) waits with a read into the intake. A write
      // or a shutdown that needs the peer first only waits for readiness: a
      // read of this stream may be under way, with its own read into the
      // intake.
      Intake& intake = *stream->intake_;
      const bool reads = kind == Kind::read || kind == Kind::accept || kind == Kind::connect;
      if (s.want == Want::read && reads && intake.begin == intake.end) {
        auto into = boost::asio::buffer(intake.bytes, Intake::kSize);
        stream->socket_.async_read_some(into, boost::asio::append(std::move(self), Received{}));
        return;
      }
      readiness_wait = true;
      stream->socket_.async_wait(s.want == Want::read ? Tcp::wait_read : Tcp::wait_write, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t n, Received) {
      Intake& intake = *stream->intake_;
      if (ec == boost::asio::error::eof) {
        // OpenSSL tells a close_notify it has read from a cut.
        intake.eof = true;
      } else if (ec) {
        return finish(self, ec, 0);
      } else {
        intake.begin = 0;
        intake.end = n;
        intake.drained = n < Intake::kSize;
      }
      (*this)(self);
    }
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t n, Finished) {
      finish(self, ec, n);
    }
    template <class Self>
    static void finish(Self& self, error_code ec, std::size_t n) {
      if constexpr (Count) self.complete(ec, n);
      else self.complete(ec);
    }
  };

  template <class Signature, class Token>
  auto start(Kind kind, boost::asio::mutable_buffer in, boost::asio::const_buffer out, Token&& token) {
    constexpr bool count = !std::is_same_v<Signature, void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(Op<count>{this, kind, in, out}, token, socket_);
  }

  Tcp socket_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  std::unique_ptr<Intake> intake_;
};

}  // namespace http
