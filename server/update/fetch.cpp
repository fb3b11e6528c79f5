/*
 * Fetches update files over HTTPS, either into memory up to a limit or into a part file that a
 * later call can continue. Both ways parse the address, let send_get bring the answer head, read
 * the body through next_piece and hand the connection to finish. Connections that can serve again
 * wait in a pool kept per host and port and guarded by a mutex. The coroutines share that pool
 * through a shared pointer, so it outlives the client while a request runs.
 */
#include "server/update/fetch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "server/runtime/runtime.hpp"

namespace update::fetch {

namespace fetch_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr const char* kFetchUserAgent = "vantrel-core/" VANTREL_VERSION;
constexpr auto kIdleFor = std::chrono::seconds(90);
constexpr std::size_t kIdlePerHostLimit = 4;
constexpr std::size_t kPieceBytes = 64 * 1024;

// An address split into the forms its users need: host without brackets for the resolver and TLS,
// host_header as written in the address for the request.
struct Target {
  std::string url;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
  // Names the pool entry, so connections are shared between addresses with the same host and port,
  // whatever their paths.
  std::string key() const { return host + ":" + port; }
};

std::expected<Target, FetchError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(FetchError::other(parsed.error().message()));
  // Updates come over TLS only; nothing else is ever contacted.
  if (parsed->scheme_id() != boost::urls::scheme::https) {
    return std::unexpected(FetchError::other(fmt::format("{}: not an https address", url)));
  }
  Target t;
  t.url = url;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    std::string h(parsed->encoded_host());
    // Takes the brackets off an IPv6 host: "[::1]" has 5 characters, and the 3 from index 1 are
    // "::1".
    t.host = h.size() >= 2 ? h.substr(1, h.size() - 2) : h;
  } else {
    t.host = parsed->host();
  }
  if (t.host.empty()) return std::unexpected(FetchError::other(fmt::format("{}: no host", url)));
  // An address that ends its host with a bare colon has a port that is empty, and gets 443 as
  // well.
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "443";
  t.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  return t;
}

}  // namespace fetch_detail

using namespace fetch_detail;

FetchError FetchError::status(std::uint16_t code) {
  return FetchError(Kind::status, code, fmt::format("the update server answered {}", code));
}
FetchError FetchError::too_large() { return FetchError(Kind::too_large, 0, "the update server sent more than expected"); }
FetchError FetchError::io(const std::error_code& code) { return FetchError(Kind::io, 0, code.message()); }
FetchError FetchError::other(std::string text) { return FetchError(Kind::other, 0, std::move(text)); }

// With 40 of 100 bytes held the download goes on at 40. With 0, 100 or 150 held there is nothing
// to continue, so the result is none and the whole file is asked for.
std::optional<std::uint64_t> resume_offset(std::uint64_t held, std::uint64_t size) {
  if (held > 0 && held < size) return held;
  return std::nullopt;
}

std::optional<std::uint64_t> range_start(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  // The test for the end of the text must come before *p, which would otherwise read past the
  // view.
  if (ec != std::errc() || p == value.data() || p == value.data() + value.size() || *p != '-') return std::nullopt;
  return start;
}

struct HttpClient::Shared {
  https::ClientConfig config;
  asio::ssl::context tls;
  Timeouts timeouts;
  std::mutex mutex;
  struct Idle {
    std::unique_ptr<Stream> stream;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, std::vector<Idle>> idle;

  // The asio context takes over the SSL_CTX it is given and frees it at its end. The extra
  // reference leaves config with one of its own, so the two do not free the same one.
  Shared(https::ClientConfig c, Timeouts t) : config(c), tls((SSL_CTX_up_ref(c.get()), c.get())), timeouts(t) {}

  // An idle connection that is still open and younger than the idle limit.
  std::unique_ptr<Stream> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    const auto now = std::chrono::steady_clock::now();
    // Takes the most recently returned connection first. One that fails a check has already left
    // the list and is closed when i goes out of scope.
    while (it != idle.end() && !it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      if (now - i.since > kIdleFor) continue;
      pollfd fd{beast::get_lowest_layer(*i.stream).socket().native_handle(), POLLIN, 0};
      // An idle connection should have nothing to read. If poll reports something, the other side
      // has closed or sent bytes outside a request, and the connection is dropped; a result of 0
      // means quiet and open.
      if (::poll(&fd, 1, 0) == 0) return std::move(i.stream);
    }
    return nullptr;
  }
  void give_back(const std::string& key, std::unique_ptr<Stream> s) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    // When the list already has four, s is not stored and its connection closes as the function
    // returns.
    if (list.size() < kIdlePerHostLimit) list.push_back({std::move(s), std::chrono::steady_clock::now()});
  }
};

namespace fetch_detail {

// An answer whose head has arrived; the body is read piece by piece.
struct Answer {
  // The answer owns its connection: unless finish moves it to the pool, it closes with the answer,
  // also on early returns.
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::uint16_t status = 0;
  std::string content_range;
  // Where each piece of the body lands, made once per answer.
  std::unique_ptr<char[]> piece{new char[kPieceBytes]};
};

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "deadline has elapsed";
  return ec.message();
}

asio::awaitable<std::expected<std::unique_ptr<Stream>, FetchError>> connect(HttpClient::Shared& shared,
                                                                           const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(FetchError::other(fmt::format("{}: {}", t.url, rec.message())));
  auto stream = std::make_unique<Stream>(ex, shared.tls);
  // One deadline for connecting and the handshake together. It is not set again for a fresh
  // connection, so the request and the answer head must fit into it too.
  beast::get_lowest_layer(*stream).expires_after(shared.timeouts.head);
  auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec == beast::error::timeout) co_return std::unexpected(FetchError::other(fmt::format("{}: no answer", t.url)));
  if (cec) co_return std::unexpected(FetchError::other(fmt::format("{}: {}", t.url, cec.message())));
  // Has to come before the handshake, which runs with whatever has been set on the TLS handle by
  // then.
  if (auto prepared = https::prepare(stream->native_handle(), t.host); !prepared) {
    co_return std::unexpected(FetchError::other(fmt::format("{}: {}", t.url, prepared.error().chain())));
  }
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec == beast::error::timeout) co_return std::unexpected(FetchError::other(fmt::format("{}: no answer", t.url)));
  if (hec) co_return std::unexpected(FetchError::other(fmt::format("{}: {}", t.url, hec.message())));
  co_return std::move(stream);
}

// Sends the GET and reads the answer head, all within the head limit.
asio::awaitable<std::expected<Answer, FetchError>> send_get(std::shared_ptr<HttpClient::Shared> shared, const Target& t,
                                                      std::optional<std::uint64_t> offset) {
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, t.target, 11};
  request.set(bhttp::field::host, t.host_header);
  request.set(bhttp::field::user_agent, kFetchUserAgent);
  // An open-ended range: offset 40 asks for "bytes=40-", everything from the 41st byte on.
  if (offset) request.set(bhttp::field::range, fmt::format("bytes={}-", *offset));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A pooled connection the service closed meanwhile fails before any
    // answer; the request then goes once more over a fresh connection.
    auto stream = attempt == 0 ? shared->take(t.key()) : nullptr;
    const bool reused = stream != nullptr;
    if (!stream) {
      auto made = co_await connect(*shared, t);
      if (!made) co_return std::unexpected(std::move(made.error()));
      stream = std::move(*made);
    } else {
      // finish switched the deadline off when it pooled the connection, so it has to be set again
      // here.
      beast::get_lowest_layer(*stream).expires_after(shared->timeouts.head);
    }
    auto [wec, wn] = co_await bhttp::async_write(*stream, request, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    Answer a;
    a.parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    // Beast limits response bodies by default, and a large download would fail on that. The
    // callers count the bytes themselves against their own limits.
    a.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A failed write skips the read and is handled below together with read errors.
    boost::system::error_code hec = wec;
    if (!hec) {
      auto [rec, rn] = co_await bhttp::async_read_header(*stream, a.buffer, *a.parser, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      hec = rec;
    }
    // Comes before the retry, so a timeout is final even on a pooled connection and the wait is
    // not doubled.
    if (hec == beast::error::timeout) co_return std::unexpected(FetchError::other(fmt::format("{}: no answer", t.url)));
    // Sending again is harmless because a GET changes nothing on the server. Errors on a fresh
    // connection are reported instead.
    if (hec && reused && attempt == 0) continue;
    if (hec) co_return std::unexpected(FetchError::other(fmt::format("{}: {}", t.url, hec.message())));
    // Room for a whole piece: the body is read in as large pieces as the
    // connection gives, not in the few hundred bytes the head left free.
    a.buffer.reserve(a.buffer.size() + kPieceBytes);
    a.status = static_cast<std::uint16_t>(a.parser->get().result_int());
    if (auto it = a.parser->get().find(bhttp::field::content_range); it != a.parser->get().end()) {
      a.content_range = std::string(it->value());
    }
    a.stream = std::move(stream);
    co_return a;
  }
  co_return std::unexpected(FetchError::other(fmt::format("{}: the connection closed before an answer", t.url)));
}

// The next piece of the body into `out` (empty at the end), within the
// piece limit. `out` points into the answer's piece buffer and stays valid
// until the next call.
asio::awaitable<std::expected<bool, FetchError>> next_piece(HttpClient::Shared& shared, Answer& a,
                                                            std::string_view& out) {
  out = {};
  // false means that the body has ended. true may come with an empty piece, so callers must not
  // take an empty view for the end.
  if (a.parser->is_done()) co_return false;
  auto& body = a.parser->get().body();
  body.data = a.piece.get();
  body.size = kPieceBytes;
  // The limit starts anew for each piece, so a long download may go on as long as bytes keep
  // coming.
  beast::get_lowest_layer(*a.stream).expires_after(shared.timeouts.piece);
  auto [ec, n] = co_await bhttp::async_read_some(*a.stream, a.buffer, *a.parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // need_buffer reports that the piece buffer is full while the body goes on, which is normal
  // here.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return std::unexpected(FetchError::other(describe(ec)));
  // After the read body.size holds the room left over: with 61536 of 65536 bytes unused, the piece
  // is 4000 bytes long.
  out = std::string_view(a.piece.get(), kPieceBytes - body.size);
  co_return true;
}

// Pools the connection if the body was read to its end and the server keeps it open. Unread body
// bytes would otherwise be taken for the head of the next answer.
void finish(HttpClient::Shared& shared, const Target& t, Answer& a) {
  if (a.parser->is_done() && a.parser->get().keep_alive()) {
    // Clears the limit of the last piece, which would otherwise stay with the pooled connection.
    beast::get_lowest_layer(*a.stream).expires_never();
    shared.give_back(t.key(), std::move(a.stream));
  }
}

// Must be called straight after the failed call, before another one can change errno.
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// The part file, closed when it goes.
struct PartFile {
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than it was given, so the loop goes on from what is done. A signal
// before the first byte is a reason to try again; a result of 0 becomes an error, as the loop
// might not end otherwise.
std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_file(int fd) {
#if defined(__APPLE__)
  // On macOS fsync may leave data in the drive's own cache, and F_FULLFSYNC asks the drive to
  // write that out too. Where the file system refuses it, plain fsync follows.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return last_errno();
  return {};
}

}  // namespace fetch_detail

HttpClient HttpClient::make_default(Timeouts timeouts) { return HttpClient(https::relay_connector(), timeouts); }

HttpClient::HttpClient(https::ClientConfig tls, Timeouts timeouts)
    : shared_(std::make_shared<Shared>(std::move(tls), timeouts)) {}

asio::awaitable<std::expected<std::string, FetchError>> HttpClient::get_bytes(std::string url, std::size_t limit) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // From here on the coroutine works with its own share of the pool and no longer needs the client
  // object.
  auto shared = shared_;
  auto answer = co_await send_get(shared, *target, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Anything but 200 is an error, redirects included.
  if (answer->status != 200) co_return std::unexpected(FetchError::status(answer->status));
  std::string out;
  std::string_view piece;
  for (;;) {
    auto more = co_await next_piece(*shared, *answer, piece);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Tested before the piece is added, so out never grows past the limit. A body of exactly limit
    // bytes is accepted.
    if (out.size() + piece.size() > limit) co_return std::unexpected(FetchError::too_large());
    out += piece;
  }
  finish(*shared, *target, *answer);
  co_return out;
}

// Brings the part file to exactly size bytes, continuing from what an earlier call left. Errors
// while reading or writing leave the part in place for the next call; too many bytes or a 416
// answer remove it.
asio::awaitable<std::expected<void, FetchError>> HttpClient::download(std::string url, std::filesystem::path part,
                                                                      std::uint64_t size) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto shared = shared_;
  std::error_code sec;
  const auto length = std::filesystem::file_size(part, sec);
  // A missing or unreadable part counts as 0 bytes held.
  const std::uint64_t held = sec ? 0 : length;
  // A part of full length needs no request. Testing sec keeps a missing file from passing as
  // complete when size is 0.
  if (held == size && !sec) co_return std::expected<void, FetchError>{};
  std::optional<std::uint64_t> offset = resume_offset(held, size);
  for (int attempt = 0;; ++attempt) {
    auto answer = co_await send_get(shared, *target, offset);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    PartFile file;
    std::uint64_t total = 0;
    if (answer->status == 200) {
      // A 200 carries the whole file even when a range was asked for, so the old bytes are cut off
      // first.
      file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else if (answer->status == 206 && offset) {
      // Bytes that do not continue the part file exactly are never appended:
      // the file starts again from its first byte instead.
      if (range_start(answer->content_range) != offset) {
        if (attempt > 0) co_return std::unexpected(FetchError::status(206));
        std::filesystem::remove(part, sec);
        // Without an offset the next request has no Range header and asks for the whole file.
        offset.reset();
        continue;
      }
      // No O_CREAT: if the part has vanished meanwhile, the open fails rather than putting the
      // tail of the download into a new file.
      file.fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      // total counts the whole file, not just this answer: with 40 bytes held, an answer of 60
      // brings it to 100.
      total = *offset;
    } else if (answer->status == 416) {
      // The server has no bytes at that offset, so the part does not fit its file. Removing it
      // lets the next call start from the first byte.
      std::filesystem::remove(part, sec);
      co_return std::unexpected(FetchError::status(416));
    } else {
      // A 206 that was not asked for ends up here as well.
      co_return std::unexpected(FetchError::status(answer->status));
    }
    if (file.fd < 0) co_return std::unexpected(FetchError::io(last_errno()));
    std::string_view piece;
    for (;;) {
      auto more = co_await next_piece(*shared, *answer, piece);
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (piece.empty()) continue;
      total += piece.size();
      // Checked before writing, so the part on disk never gets longer than size.
      if (total > size) {
        ::close(file.fd);
        // Marks the descriptor as closed, so that PartFile does not close the same number a second
        // time.
        file.fd = -1;
        std::filesystem::remove(part, sec);
        co_return std::unexpected(FetchError::too_large());
      }
      if (auto wec = write_all(file.fd, piece)) co_return std::unexpected(FetchError::io(wec));
    }
    const int fd = file.fd;
    auto syncing = [fd] { return sync_file(fd); };
    // Syncing can block for long, so it runs on the blocking pool. file stays in this coroutine
    // while it waits, which keeps fd open.
    auto synced = co_await rt::spawn_blocking(std::move(syncing));
    if (synced) co_return std::unexpected(FetchError::io(synced));
    // Comes before the length check because the answer was read to its end, and its connection is
    // reusable even if the file came out short.
    finish(*shared, *target, *answer);
    // A short part stays on disk: one that stopped at 60 of 100 bytes is continued from 60 by the
    // next call.
    if (total != size) {
      co_return std::unexpected(
          FetchError::other(fmt::format("{}: download stopped at {} of {} bytes", url, total, size)));
    }
    co_return std::expected<void, FetchError>{};
  }
}

}  // namespace update::fetch
