#include "server/http/tls_stream.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "server/http/stream.hpp"
#include "server/http/tls.hpp"

namespace http_tls_stream_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server TLS stream and an Asio TLS client joined over loopback, both
// handshaken, on one single-threaded io_context.
struct Pair {
  // Through a relay, every byte from the client to the server goes in
  // pieces of `piece` bytes, some a moment apart, so that records arrive cut
  // anywhere: in their heads, in their bodies, across the stream's intake.
  explicit Pair(std::size_t piece = 0) : relay_piece(piece) { start(); }
  ~Pair() {
    if (relay_in) {
      boost::system::error_code ec;
      relay_in->shutdown(tcp::socket::shutdown_both, ec);
      relay_out->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : relay_threads) t.join();
  }

  asio::io_context io;
  std::size_t relay_piece = 0;
  asio::io_context relay_io;
  std::optional<tcp::socket> relay_in, relay_out;
  std::vector<std::thread> relay_threads;
  std::unique_ptr<asio::ssl::context> server_ctx;
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  std::optional<http::TlsStream> server;
  std::optional<asio::ssl::stream<tcp::socket>> client;

  void start() {
    auto dir = std::filesystem::path(testing::TempDir()) / "tls-stream";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto material = tls::ensure_cert(dir / "cert.pem", dir / "key.pem", "studio", {});
    EXPECT_TRUE(material);
    auto config = material->server_config();
    EXPECT_TRUE(config);
    SSL_CTX_up_ref(config->get());
    server_ctx = std::make_unique<asio::ssl::context>(config->get());
    client_ctx.set_verify_mode(asio::ssl::verify_none);

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket out(io);
    if (relay_piece == 0) {
      out.connect(acceptor.local_endpoint());
      server.emplace(acceptor.accept(), *server_ctx);
    } else {
      tcp::acceptor relay(relay_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      out.connect(relay.local_endpoint());
      relay_in.emplace(relay.accept());
      relay_out.emplace(relay_io);
      relay_out->connect(acceptor.local_endpoint());
      relay_out->set_option(tcp::no_delay(true));
      server.emplace(acceptor.accept(), *server_ctx);
      auto pass = [](tcp::socket& from, tcp::socket& to, std::size_t piece) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          boost::system::error_code ec;
          std::size_t n = from.read_some(asio::buffer(buf), ec);
          if (ec) break;
          for (std::size_t at = 0, k = 0; at < n && !ec; at += piece, ++k) {
            asio::write(to, asio::buffer(buf.data() + at, std::min(piece, n - at)), ec);
            if (piece < n && k % 8 == 7) ::usleep(200);
          }
          if (ec) break;
        }
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
      };
      relay_threads.emplace_back([this, pass] { pass(*relay_in, *relay_out, relay_piece); });
      relay_threads.emplace_back([this, pass] { pass(*relay_out, *relay_in, 64 * 1024); });
    }
    client.emplace(std::move(out), client_ctx);
    bool server_done = false, client_done = false;
    server->async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      server_done = true;
    });
    client->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      client_done = true;
    });
    io.run();
    io.restart();
    EXPECT_TRUE(server_done && client_done);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Many records each way, more than a socket buffer holds, with both sides
// reading and writing at once; the server's writes are sequences of buffers.
TEST(TlsStream, CarriesLargeMessagesBothWaysWhole) {
  Pair p;
  const std::string up = pattern(700 * 1024), down = pattern(900 * 1024 + 3);
  std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
  bool server_read = false, server_wrote = false, client_read = false, client_wrote = false;
  asio::async_read(*p.server, asio::buffer(got_up), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, up.size());
    server_read = true;
  });
  std::array<asio::const_buffer, 3> pieces{asio::buffer(down.data(), 5), asio::buffer(down.data() + 5, 100),
                                           asio::buffer(down.data() + 105, down.size() - 105)};
  asio::async_write(*p.server, pieces, [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, down.size());
    server_wrote = true;
  });
  asio::async_write(*p.client, asio::buffer(up), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    client_wrote = true;
  });
  asio::async_read(*p.client, asio::buffer(got_down), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    client_read = true;
  });
  p.io.run();
  EXPECT_TRUE(server_read && server_wrote && client_read && client_wrote);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// Writes made at once while the client reads nothing, until the socket is
// full: they take whole pieces, then part of one or nothing, and the
// asynchronous write that goes on from there with the same bytes completes
// the stream, which the client reads whole and in order.
TEST(TlsStream, WritesMadeAtOnceGoOnAsynchronouslyWhereTheSocketFilled) {
  Pair p;
  const std::string down = pattern(8 * 1024 * 1024 + 11);
  constexpr std::size_t kPiece = 40 * 1024;  // more than a record
  std::size_t at = 0;
  bool filled = false;
  while (at < down.size()) {
    boost::system::error_code ec;
    const std::size_t want = std::min(kPiece, down.size() - at);
    const std::size_t n = p.server->write_now(asio::buffer(down.data() + at, want), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(n, want);
    at += n;
    if (n < want) {
      filled = true;
      break;
    }
  }
  ASSERT_TRUE(filled) << "the socket never filled";
  std::string got(down.size(), '\0');
  bool wrote = false, read = false;
  asio::async_write(*p.server, asio::buffer(down.data() + at, down.size() - at),
                    [&](boost::system::error_code ec, std::size_t n) {
                      EXPECT_FALSE(ec) << ec.message();
                      EXPECT_EQ(n, down.size() - at);
                      wrote = true;
                    });
  asio::async_read(*p.client, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    read = true;
  });
  p.io.run();
  EXPECT_TRUE(wrote && read);
  EXPECT_TRUE(got == down);
  // Once the client has read everything, a small write goes out at once.
  p.io.restart();
  boost::system::error_code ec;
  EXPECT_EQ(p.server->write_now(asio::buffer(down.data(), 100), ec), 100u);
  EXPECT_FALSE(ec);
}

// The ends of a connection as the HTTP and WebSocket layers tell them apart:
// close_notify is the end of the stream, a cut without it is a truncation, and
// the shutdown sends close_notify.
TEST(TlsStream, TellsAClosedStreamFromACutOne) {
  {
    Pair p;
    bool shut = false, saw_end = false;
    p.server->async_shutdown([&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      shut = true;
    });
    char c = 0;
    p.client->async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      saw_end = true;
    });
    p.io.run();
    EXPECT_TRUE(shut && saw_end);
  }
  {
    Pair p;
    bool closed = false, saw_end = false;
    p.client->async_shutdown([&](boost::system::error_code) { closed = true; });
    char c = 0;
    p.server->async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      saw_end = true;
      p.client->next_layer().close();
    });
    p.io.run();
    EXPECT_TRUE(closed && saw_end);
  }
  {
    Pair p;
    // The end of the TCP stream without close_notify (a close could come as a
    // reset, the client having left the server's tickets unread).
    p.client->next_layer().shutdown(tcp::socket::shutdown_send);
    bool saw_cut = false;
    char c = 0;
    p.server->async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      saw_cut = true;
    });
    p.io.run();
    EXPECT_TRUE(saw_cut);
  }
}

// A synchronous read that must not wait says so while nothing has come, then
// takes what came; an asynchronous read started at once completes only after
// its initiating call has returned.
TEST(TlsStream, ReadsWithoutWaitingAndNeverCompletesInline) {
  Pair p;
  char buf[16] = {};
  boost::system::error_code ec;
  p.server->without_waiting = true;
  EXPECT_EQ(p.server->read_some(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  asio::write(*p.client, asio::buffer(std::string("hello")));
  std::size_t n = 0;
  for (int i = 0; i < 1000 && n == 0; ++i) {
    n = p.server->read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) ::usleep(1000);
  }
  EXPECT_EQ(std::string(buf, n), "hello");
  p.server->without_waiting = false;

  asio::write(*p.client, asio::buffer(std::string("again")));
  ::usleep(20000);
  bool inside = true, done = false;
  p.server->async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t got) {
    EXPECT_FALSE(inside);
    EXPECT_FALSE(e);
    EXPECT_EQ(std::string(buf, got), "again");
    done = true;
  });
  inside = false;
  p.io.run();
  EXPECT_TRUE(done);
}

// The server's record buffer is given back between records: the bytes of a
// record that has only partly come must survive the reads that find nothing
// more. The client writes many records from another thread while the server
// reads small pieces, finding nothing again and again in between.
TEST(TlsStream, ReadsWholeAcrossReadsThatFoundNothing) {
  Pair p;
  const std::string sent = pattern(300 * 1024 + 11);
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 5000) {
      asio::write(*p.client, asio::buffer(sent.data() + at, std::min<std::size_t>(5000, sent.size() - at)));
      if (at % 40000 == 0) ::usleep(2000);
    }
  });
  std::string got;
  char buf[700];
  p.server->without_waiting = true;
  int empty_reads = 0;
  for (int spins = 0; got.size() < sent.size() && spins < 200000; ++spins) {
    boost::system::error_code ec;
    std::size_t n = p.server->read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      ++empty_reads;
      ::usleep(200);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    got.append(buf, n);
  }
  p.server->without_waiting = false;
  writer.join();
  EXPECT_GT(empty_reads, 0);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// Records of every size around the stream's intake, some sent together and
// some a moment apart, read a few bytes at a time, whole and in order: a
// read finding a record cut anywhere (its head, its body, the intake's end)
// waits for the rest, and bytes that came with an earlier record are not
// lost. Both over a direct connection and through a relay that cuts every
// record into pieces.
TEST(TlsStream, ReadsRecordsOfEverySizeWholeHoweverTheyArrive) {
  const std::vector<std::size_t> sizes{1, 7, 100, 480, 511, 512, 513, 1000, 1500, 5000, 16384, 20000};
  for (std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{509}, std::size_t{1400}}) {
    Pair p(piece);
    std::string sent;
    std::vector<std::string> messages;
    const int rounds = piece == 0 ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t n : sizes) {
        messages.push_back(pattern(n + static_cast<std::size_t>(round)));
        sent += messages.back();
      }
    }
    std::thread writer([&] {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        boost::system::error_code ec;
        asio::write(*p.client, asio::buffer(messages[i]), ec);
        EXPECT_FALSE(ec) << ec.message();
        if (i % 5 == 4) ::usleep(3000);  // the server finds nothing for a while
      }
    });
    std::string got;
    std::array<char, 97> buf{};
    std::function<void()> next = [&] {
      p.server->async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        ASSERT_FALSE(ec) << ec.message() << " after " << got.size() << " bytes, pieces of " << piece;
        got.append(buf.data(), n);
        if (got.size() < sent.size()) next();
      });
    };
    next();
    p.io.run();
    writer.join();
    EXPECT_EQ(got.size(), sent.size()) << "pieces of " << piece;
    EXPECT_TRUE(got == sent) << "pieces of " << piece;
  }
}

// A connection moved onto another context in the middle of its stream goes on
// there: what the client sent before the move (part of it already taken in by
// the TLS layer, or still in the socket) and after it is read there whole and
// in order, and the server's writes from there reach the client. Were the
// socket still registered with the old context's poller, the reads would wait
// on the new one for ever.
TEST(Stream, MovesToAnotherContextWithWhatItHadTakenIn) {
  for (const bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain TCP");
    std::optional<Pair> tls_pair;
    asio::io_context io;
    // Before the stream, which ends up on it.
    asio::io_context other;
    std::optional<http::Stream> server;
    std::optional<tcp::socket> plain_client;
    if (over_tls) {
      tls_pair.emplace();
      server.emplace(std::move(*tls_pair->server));
    } else {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      plain_client.emplace(io);
      plain_client->connect(acceptor.local_endpoint());
      server.emplace(acceptor.accept());
    }
    auto client_write = [&](const std::string& text) {
      if (over_tls)
        asio::write(*tls_pair->client, asio::buffer(text));
      else
        asio::write(*plain_client, asio::buffer(text));
    };
    auto client_read = [&](std::size_t n) {
      std::string got(n, '\0');
      if (over_tls)
        asio::read(*tls_pair->client, asio::buffer(got));
      else
        asio::read(*plain_client, asio::buffer(got));
      return got;
    };

    const std::string first = "first record", second = pattern(3000), third = pattern(20000);
    client_write(first);
    client_write(second);
    // The first read takes the first record; over TLS, the bytes taken in
    // with it hold the head of the second.
    std::array<char, 12> head{};
    asio::read(*server, asio::buffer(head));
    EXPECT_EQ(std::string(head.data(), head.size()), first);

    boost::system::error_code ec;
    server->move_to(asio::make_strand(other), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(&asio::query(server->get_executor(), asio::execution::context) ==
                static_cast<asio::execution_context*>(&other));

    const std::string expected = second + third;
    std::string got;
    std::array<char, 1000> buf{};
    std::function<void()> next = [&] {
      server->async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, std::size_t n) {
        ASSERT_FALSE(rec) << rec.message();
        got.append(buf.data(), n);
        if (got.size() < expected.size()) next();
      });
    };
    next();
    std::thread late([&] { client_write(third); });
    other.run_for(std::chrono::seconds(20));
    late.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    const std::string reply = pattern(50000);
    bool wrote = false;
    asio::async_write(*server, asio::buffer(reply), [&](boost::system::error_code wec, std::size_t) {
      EXPECT_FALSE(wec) << wec.message();
      wrote = true;
    });
    std::string back;
    std::thread reader([&] { back = client_read(reply.size()); });
    other.restart();
    other.run_for(std::chrono::seconds(20));
    reader.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(back == reply);
  }
}

}  // namespace http_tls_stream_test
