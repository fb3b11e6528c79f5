// HTTP/2 by prior knowledge on one connection, through nghttp2's in-memory
// session: the streams of a connection are handled concurrently, each routed
// on its head exactly as HTTP/1.1 requests are.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http/body.hpp"
#include "server/http/connection.hpp"
#include "server/http/presence.hpp"
#include "server/logging/logging.hpp"

namespace http::detail {

namespace asio = boost::asio;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)), wake_(conn_->strand), progress_(conn_->strand) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::on_frame_send);
    // Received data is acknowledged to the peer only once it is taken: at
    // once for bodies read whole, as the handler reads for streamed ones, so
    // that a slow reader holds back the sender instead of filling memory.
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(options, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    // Windows wide enough for a fast upload; a streamed body that is not read
    // holds at most one stream window of it in memory.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 8 << 20) == 0;
  }

  asio::awaitable<void> run(boost::beast::flat_buffer buffer) {
    using namespace std::chrono_literals;
    if (!feed(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size())) co_return;
    auto self = shared_from_this();
    auto writer = [self]() -> asio::awaitable<void> { co_await self->write_loop(); };
    asio::co_spawn(conn_->strand, writer(), asio::detached);
    auto watcher = [self]() -> asio::awaitable<void> { co_await self->watch_progress(); };
    asio::co_spawn(conn_->strand, watcher(), asio::detached);
    std::array<std::uint8_t, 16 * 1024> in{};
    while (!closed_) {
      auto [ec, n] = co_await conn_->stream.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        bool clean = !conn_->kicked() && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated);
        if (!clean && !closed_) LOG_DEBUG(kTarget, "connection with {} ended: {}", conn_->peer.to_string(), conn_->why(ec));
        closed_ = true;
        break;
      }
      if (!feed(in.data(), n)) break;
    }
    all_left();
    wake();
    progress_.cancel();
  }

 private:
  // The request body of a streamed route, as the frames arrive.
  class Incoming final : public BodySource {
   public:
    Incoming(Session& session, std::int32_t id) : session_(session), id_(id), wake_(session.conn_->strand) {}

    asio::awaitable<Piece> next() override {
      for (;;) {
        if (!live_) co_return std::unexpected(std::string("the request is over"));
        if (!queue_.empty()) {
          std::string chunk = std::move(queue_.front());
          queue_.pop_front();
          session_.consumed(id_, chunk.size());
          co_return chunk;
        }
        if (error_) co_return std::unexpected(*error_);
        if (ended_) co_return std::nullopt;
        wake_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }

    bool accepting() const { return live_ && !ended_ && !error_; }
    void add(const std::uint8_t* data, std::size_t len) {
      queue_.emplace_back(reinterpret_cast<const char*>(data), len);
      wake_.cancel();
    }
    void finish() {
      ended_ = true;
      wake_.cancel();
    }
    void fail(std::string why) {
      if (!ended_) error_ = std::move(why);
      wake_.cancel();
    }
    bool complete() const { return ended_ && queue_.empty(); }
    // Everything received was taken: more must come from the client.
    bool starved() const { return queue_.empty(); }
    // The handler is done: what it left unread is acknowledged at once.
    void end() {
      live_ = false;
      for (const auto& chunk : queue_) session_.consumed(id_, chunk.size());
      queue_.clear();
    }

   private:
    Session& session_;
    std::int32_t id_;
    asio::steady_timer wake_;
    std::deque<std::string> queue_;
    bool live_ = true;
    bool ended_ = false;
    std::optional<std::string> error_;
  };

  struct StreamState {
    Request request;
    // The header list so far, counted as HTTP/2 counts it; past the limit
    // the fields are dropped and the request is answered 431.
    std::size_t head_bytes = 0;
    bool too_large = false;
    // The request's head or body has not fully arrived: the client must
    // send more before `deadline`, or the stream is reset.
    bool unfinished = true;
    std::chrono::steady_clock::time_point deadline;
    // Kept apart from `request`, which moves to the handler: the reply to a
    // HEAD is its head alone, whatever the handler put in its body.
    bool head = false;
    std::shared_ptr<Incoming> incoming;  // a streamed request body
    // A streamed reply body: pulled one piece at a time, as nghttp2 asks.
    std::shared_ptr<BodySource> source;
    std::optional<std::uint64_t> length;
    std::uint64_t produced = 0;
    bool pulling = false;
    bool source_done = false;
    std::optional<Router::Dispatch> dispatch;  // waiting for the body
    bool running = false;
    std::shared_ptr<ClientPresence> presence;  // for a handler that watches its client
    // Answered before its body ended: what the client still sends is
    // discarded, and past kDrainLimit the stream is reset once the reply is
    // out. Clients are not all ready for a reset while they send: curl 7.88
    // drops a complete reply when RST_STREAM follows it during an upload.
    bool refused = false;
    bool replied = false;  // the reply's last frame went out
    bool reset = false;
    std::uint64_t drained = 0;
    std::string out;
    std::size_t sent = 0;
  };

  static constexpr std::uint64_t kDrainLimit = 16 << 20;

  static Session& of(void* user) { return *static_cast<Session*>(user); }

  // A refused stream that has discarded enough, and whose reply is out, is
  // reset with NO_ERROR: the client stops sending without counting it as a
  // failure.
  void stop_refused(std::int32_t id, StreamState& st) {
    if (st.reset || !st.replied || st.drained <= kDrainLimit) return;
    st.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    wake();
  }

  bool feed(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return true;
    auto rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) {
      LOG_DEBUG(kTarget, "connection with {} ended: {}", conn_->peer.to_string(),
                nghttp2_strerror(static_cast<int>(rv)));
      reading_done_ = true;
      wake();
      return false;
    }
    wake();
    return true;
  }

  void wake() {
    woken_ = true;
    wake_.cancel();
  }

  void consumed(std::int32_t id, std::size_t n) {
    if (closed_ || n == 0) return;
    nghttp2_session_consume(session_, id, n);
    // The window it reopens gives the client its time anew.
    if (auto it = streams_.find(id); it != streams_.end()) progressed(it->second);
    wake();
  }

  // Progress only moves a deadline later, so the watch needs waking only
  // when it sleeps without one.
  void progressed(StreamState& st) {
    st.deadline = std::chrono::steady_clock::now() + conn_->limits.body_idle;
    if (watch_idle_) progress_.cancel();
  }

  // A stream waits for its client when its request has not fully arrived and
  // nothing it sent is still waiting for the handler.
  static bool waits_for_client(const StreamState& st) {
    return st.unfinished && !st.reset && (!st.incoming || st.incoming->starved());
  }

  // Resets the streams whose client has sent nothing for too long; runs until
  // the connection closes.
  asio::awaitable<void> watch_progress() {
    auto self = shared_from_this();
    while (!closed_ && !reading_done_) {
      auto now = std::chrono::steady_clock::now();
      auto next = asio::steady_timer::time_point::max();
      for (auto& [id, st] : streams_) {
        if (!waits_for_client(st)) continue;
        if (st.deadline <= now) {
          LOG_DEBUG(kTarget, "stream {} of {} reset: its request stalled", id, conn_->peer.to_string());
          st.reset = true;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          wake();
          continue;
        }
        next = std::min(next, st.deadline);
      }
      progress_.expires_at(next);
      watch_idle_ = next == asio::steady_timer::time_point::max();
      auto [ec] = co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      watch_idle_ = false;
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::string out;
    for (;;) {
      out.clear();
      while (out.size() < 64 * 1024) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        continue;
      }
      bool wants = nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
      if (closed_ || reading_done_ || !wants) break;
      if (woken_) {
        woken_ = false;
        continue;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [wec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wec;
      woken_ = false;
    }
    closed_ = true;
    progress_.cancel();
    all_left();
    conn_->kick("closed");
  }

  // The connection is over: handlers that watch their client learn it.
  void all_left() {
    for (auto& [id, st] : streams_)
      if (st.presence) st.presence->left();
  }

  void stream_opened() {
    if (streams_.size() == 1) {
      conn_->disarm();
      conn_->idle(false);
    }
  }
  void stream_gone() {
    if (streams_.empty() && !closed_) {
      conn_->arm(conn_->limits.idle, "idle for too long");
      conn_->idle(true);
    }
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::size_t unfinished = 0;
    for (const auto& [id, st] : s.streams_)
      if (st.unfinished && !st.reset) ++unfinished;
    const bool body_follows = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
    if (body_follows && unfinished >= s.conn_->limits.unfinished_streams) {
      // The client may try it again once its other requests have arrived.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      s.wake();
      return 0;
    }
    auto& st = s.streams_[frame->hd.stream_id];
    st.request.peer = s.conn_->peer;
    // A request that is whole with this frame never waits for its client:
    // it gets its deadline without waking the watch.
    const bool whole = !body_follows && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (whole)
      st.deadline = std::chrono::steady_clock::now() + s.conn_->limits.body_idle;
    else
      s.progressed(st);
    s.stream_opened();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end() || it->second.dispatch || it->second.running || it->second.too_large)
      return 0;  // trailers, or a head already too large
    auto& st = it->second;
    st.head_bytes += namelen + valuelen + 32;
    if (st.head_bytes > kHeaderLimit) {
      st.too_large = true;
      Request dropped;
      dropped.peer = st.request.peer;
      std::swap(st.request, dropped);
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = st.request;
    if (n == ":method")
      r.method.assign(v);
    else if (n == ":path")
      r.target.assign(v);
    else if (n == ":authority")
      r.headers.add("host", std::string(v));
    else if (!n.empty() && n[0] != ':')
      r.headers.add(std::string(n), std::string(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    if (end && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
      it->second.unfinished = false;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s.head_complete(frame->hd.stream_id, it->second, end);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {
      if (it->second.dispatch)
        s.body_complete(frame->hd.stream_id, it->second);
      else if (it->second.incoming)
        it->second.incoming->finish();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(id);
    if (it != s.streams_.end()) s.progressed(it->second);
    if (it != s.streams_.end() && it->second.incoming && it->second.incoming->accepting()) {
      it->second.incoming->add(data, len);
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (it == s.streams_.end()) return 0;
    auto& st = it->second;
    if (st.refused) {
      st.drained += len;
      s.stop_refused(id, st);
      return 0;
    }
    if (!st.dispatch) return 0;
    if (st.request.body.size() + len > st.dispatch->body_limit) {
      st.dispatch.reset();
      st.refused = true;
      s.respond(id, st, reply(413, "text/plain; charset=utf-8", "Request body too large"));
      return 0;
    }
    st.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end() || !it->second.refused) return 0;
    it->second.replied = true;
    s.stop_refused(frame->hd.stream_id, it->second);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(id);
    if (it != s.streams_.end() && it->second.incoming) it->second.incoming->fail("the app closed the request");
    if (it != s.streams_.end() && it->second.presence) it->second.presence->left();
    s.streams_.erase(id);
    s.stream_gone();
    return 0;
  }

  void head_complete(std::int32_t id, StreamState& st, bool end) {
    if (st.too_large) {
      LOG_DEBUG(kTarget, "request head from {} is larger than {} bytes", conn_->peer.to_string(), kHeaderLimit);
      st.refused = !end;
      respond(id, st, reply(431, "text/plain; charset=utf-8", "Request header fields too large"));
      return;
    }
    conn_->proven();
    auto& r = st.request;
    st.head = r.is_head();
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    if (auto cl = r.headers.get("content-length")) {
      std::uint64_t v = 0;
      auto res = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (res.ec == std::errc{} && res.ptr == cl->data() + cl->size()) r.content_length = v;
    }
    auto outcome = conn_->router->route_head(r, false);
    if (auto* answer = std::get_if<Router::Answer>(&outcome)) {
      st.refused = !end;
      respond(id, st, std::move(answer->response));
      return;
    }
    if (!std::holds_alternative<Router::Dispatch>(outcome)) {
      st.refused = !end;
      respond(id, st, empty_reply(404));
      return;
    }
    auto& dispatch = std::get<Router::Dispatch>(outcome);
    if (dispatch.streamed) {
      start_streamed(id, st, std::move(dispatch.handler), end, dispatch.watches_client);
      return;
    }
    if (r.content_length && *r.content_length > dispatch.body_limit) {
      st.refused = !end;
      respond(id, st, reply(413, "text/plain; charset=utf-8", "Request body too large"));
      return;
    }
    st.dispatch = std::move(dispatch);
    if (end) body_complete(id, st);
  }

  void body_complete(std::int32_t id, StreamState& st) {
    auto handler = std::move(st.dispatch->handler);
    if (st.dispatch->watches_client) {
      st.presence = std::make_shared<ClientPresence>();
      st.request.presence = st.presence;
    }
    st.dispatch.reset();
    st.running = true;
    auto self = shared_from_this();
    auto task = [](std::shared_ptr<Session> self, std::int32_t id, Handler handler,
                   Request request) -> asio::awaitable<void> {
      Response response = co_await run_handler(handler, std::move(request));
      auto it = self->streams_.find(id);
      if (self->closed_ || it == self->streams_.end()) co_return;
      self->respond(id, it->second, std::move(response));
      self->wake();
    };
    asio::co_spawn(conn_->strand, task(self, id, std::move(handler), std::move(st.request)), asio::detached);
  }

  // The handler runs at once and reads the body as its frames come in. A body
  // it leaves unread resets the stream once the reply is out.
  void start_streamed(std::int32_t id, StreamState& st, Handler handler, bool end, bool watch) {
    st.running = true;
    if (watch) {
      st.presence = std::make_shared<ClientPresence>();
      st.request.presence = st.presence;
    }
    st.incoming = std::make_shared<Incoming>(*this, id);
    if (end) st.incoming->finish();
    st.request.stream = st.incoming;
    auto self = shared_from_this();
    auto task = [](std::shared_ptr<Session> self, std::int32_t id, Handler handler, Request request,
                   std::shared_ptr<Incoming> incoming) -> asio::awaitable<void> {
      Response response = co_await run_handler(handler, std::move(request));
      incoming->end();
      auto it = self->streams_.find(id);
      if (self->closed_ || it == self->streams_.end()) co_return;
      if (!incoming->complete()) it->second.refused = true;
      self->respond(id, it->second, std::move(response));
      self->wake();
    };
    auto incoming = st.incoming;
    asio::co_spawn(conn_->strand, task(self, id, std::move(handler), std::move(st.request), std::move(incoming)),
                   asio::detached);
  }

  // Takes the next piece of a streamed reply body into the stream's buffer.
  // The bytes are counted against the announced length; a body that turns
  // out longer or shorter resets the stream instead of ending it cleanly.
  asio::awaitable<void> pull(std::int32_t id, std::shared_ptr<BodySource> source) {
    auto self = shared_from_this();
    Piece piece = co_await source->next();
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end()) co_return;
    auto& st = it->second;
    st.pulling = false;
    auto reset = [&](std::string_view why) {
      LOG_WARN(kTarget, "reply to {} reset: {}", conn_->peer.to_string(), why);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      wake();
    };
    if (!piece) {
      LOG_DEBUG(kTarget, "reply to {} cut off: {}", conn_->peer.to_string(), piece.error());
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      wake();
      co_return;
    }
    if (*piece) {
      st.produced += (*piece)->size();
      if (st.length && st.produced > *st.length) {
        reset(fmt::format("its body has more than {} bytes where {} were announced", *st.length, *st.length));
        co_return;
      }
      if (st.sent == st.out.size()) {
        st.out.clear();
        st.sent = 0;
      }
      st.out += **piece;
    } else {
      if (st.length && st.produced != *st.length) {
        reset(fmt::format("its body has {} bytes where {} were announced", st.produced, *st.length));
        co_return;
      }
      st.source_done = true;
    }
    nghttp2_session_resume_data(session_, id);
    wake();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& st = it->second;
    if (st.source) {
      if (st.sent < st.out.size()) {
        std::size_t n = std::min(length, st.out.size() - st.sent);
        std::memcpy(buf, st.out.data() + st.sent, n);
        st.sent += n;
        return static_cast<ssize_t>(n);
      }
      if (st.source_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      if (!st.pulling) {
        st.pulling = true;
        // Started after this callback returns: a source with a piece at hand
        // would otherwise finish its pull inside it, and resume the stream
        // before nghttp2 has deferred it, which leaves it deferred for good.
        asio::post(s.conn_->strand, [self = s.shared_from_this(), id, source = st.source] {
          asio::co_spawn(self->conn_->strand, self->pull(id, source), asio::detached);
        });
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, st.out.size() - st.sent);
    std::memcpy(buf, st.out.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void respond(std::int32_t id, StreamState& st, Response res) {
    const bool head = st.head;
    std::string status = std::to_string(res.status);
    std::string length = std::to_string(res.body.size());
    // nghttp2 copies the fields; these only need to live through the submit.
    std::vector<std::string> names;
    names.reserve(res.headers.fields().size());
    for (const auto& f : res.headers.fields()) {
      std::string n = f.name;
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(std::move(n));
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(names.size() + 2);
    auto add = [&nv](const std::string& n, const std::string& v) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length";
    add(kStatus, status);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "connection" || names[i] == "content-length") continue;
      add(names[i], res.headers.fields()[i].value);
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::read_body;
    if (res.stream) {
      if (res.length) {
        length = std::to_string(*res.length);
        add(kLength, length);
      }
      st.out.clear();
      st.sent = 0;
      st.length = res.length;
      if (!head) st.source = std::move(res.stream);
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), head ? nullptr : &provider);
      return;
    }
    if (res.status != 204 && res.status != 304) add(kLength, length);
    st.out = head ? std::string() : std::move(res.body);
    st.sent = 0;
    nghttp2_submit_response(session_, id, nv.data(), nv.size(), st.out.empty() ? nullptr : &provider);
  }

  std::shared_ptr<Conn> conn_;
  asio::steady_timer wake_;
  asio::steady_timer progress_;
  bool watch_idle_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState> streams_;
  bool woken_ = false;
  bool closed_ = false;
  bool reading_done_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer) {
  auto session = std::make_shared<Session>(conn);
  if (!session->start()) {
    LOG_WARN(kTarget, "cannot start an HTTP/2 session with {}", conn->peer.to_string());
    co_return;
  }
  co_await session->run(std::move(buffer));
}

}  // namespace http::detail
