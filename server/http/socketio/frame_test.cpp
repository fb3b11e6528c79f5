// A packet's frame, built once and written as it stands, is byte for byte the
// frame that the WebSocket layer itself writes for that message; copies share
// one block.

#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/socketio/engine.hpp"

namespace http::socketio {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// A synchronous stream that hands out `in` and keeps what is written.
struct Recorder {
  using executor_type = asio::io_context::executor_type;
  asio::io_context* io = nullptr;
  std::string in;
  std::string out;

  executor_type get_executor() { return io->get_executor(); }

  template <class Mutable>
  std::size_t read_some(const Mutable& buffers, boost::system::error_code& ec) {
    if (in.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(in));
    in.erase(0, n);
    ec = {};
    return n;
  }
  template <class Mutable>
  std::size_t read_some(const Mutable& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Const>
  std::size_t write_some(const Const& buffers, boost::system::error_code& ec) {
    const std::size_t old = out.size();
    out.resize(old + asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(out.data() + old, out.size() - old), buffers);
    ec = {};
    return out.size() - old;
  }
  template <class Const>
  std::size_t write_some(const Const& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }
};

// What the server's WebSocket, with the options the server gives it, writes
// for one text message.
std::string written_by_the_websocket(const std::string& text) {
  asio::io_context io;
  websocket::stream<Recorder> ws(Recorder{&io, {}, {}});
  ws.next_layer().in =
      "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ws.accept();
  ws.next_layer().out.clear();
  ws.text(true);
  ws.write(asio::buffer(text));
  return ws.next_layer().out;
}

TEST(Frame, IsTheFrameTheWebSocketWritesForEveryLength) {
  for (std::size_t length : {0u, 1u, 2u, 125u, 126u, 127u, 255u, 256u, 1000u, 4095u, 4096u}) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    const Frame frame(text);
    EXPECT_EQ(frame.text(), text) << length;
    EXPECT_EQ(frame.size(), length);
    EXPECT_EQ(std::string(frame.frame()), written_by_the_websocket(text)) << length;
  }
}

// Longer texts leave through the WebSocket layer, which cuts them into
// several frames: a Frame carries no frame of its own for them.
TEST(Frame, ALongerTextHasNoSingleFrame) {
  for (std::size_t length : {4097u, 10'000u, 70'000u}) {
    const std::string text(length, 'b');
    const Frame frame(text);
    EXPECT_EQ(frame.text(), text) << length;
    EXPECT_TRUE(frame.frame().empty()) << length;
    EXPECT_NE(written_by_the_websocket(text).size(), text.size() + 4) << "the layer fragments " << length;
  }
}

TEST(Frame, CopiesShareOneBlockThatOutlivesTheOriginal) {
  std::optional<Frame> original(std::in_place, std::string_view("42[\"controller:state\",{}]"));
  const Frame copy = *original;
  Frame assigned;
  EXPECT_TRUE(assigned.text().empty());
  EXPECT_TRUE(assigned.frame().empty());
  assigned = copy;
  EXPECT_EQ(copy.frame().data(), original->frame().data());
  EXPECT_EQ(assigned.frame().data(), original->frame().data());
  original.reset();
  EXPECT_EQ(copy.text(), "42[\"controller:state\",{}]");
  EXPECT_EQ(assigned.text(), "42[\"controller:state\",{}]");
  Frame moved = std::move(assigned);
  EXPECT_TRUE(assigned.text().empty());  // NOLINT: a moved-from Frame is empty
  EXPECT_EQ(moved.text(), copy.text());
  const Frame& same = moved;
  moved = same;
  EXPECT_EQ(moved.text(), copy.text());
}

TEST(Frame, AnEventWrittenOnceIsTheEventsOwnPacket) {
  json::Value state = json::Value::object();
  state["status"] = {{"activeState", "Run"}, {"line", "ünïcode \"quoted\""}};
  const Args args{state, json::Value(7)};
  const Frame shared = encode_shared("controller:state", args);
  EXPECT_EQ(shared.text(), encode_event("controller:state", args));
}

}  // namespace
}  // namespace http::socketio
