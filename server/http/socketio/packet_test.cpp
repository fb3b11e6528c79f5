#include "server/http/socketio/packet.hpp"

#include <gtest/gtest.h>

namespace http::socketio {
namespace {

TEST(EnginePayload, ProtocolFourSeparatesWithTheRecordSeparator) {
  EXPECT_EQ(encode_payload(4, {"0{}", "40", "42[\"a\"]"}), "0{}\x1e" "40\x1e" "42[\"a\"]");
  auto got = decode_payload(4, "2\x1e" "42[\"x\"]\x1e" "6");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (EnginePacket{EngineType::ping, ""}));
  EXPECT_EQ((*got)[1], (EnginePacket{EngineType::message, "2[\"x\"]"}));
  EXPECT_EQ((*got)[2], (EnginePacket{EngineType::noop, ""}));
}

TEST(EnginePayload, ProtocolThreeCountsUtf16CodeUnits) {
  // "é" is one unit in two bytes, "😀" two units in four bytes.
  const std::string text = "42[\"\xC3\xA9\xF0\x9F\x98\x80\"]";
  EXPECT_EQ(utf16_length(text), 9u);
  EXPECT_EQ(encode_payload(3, {"40", text}), "2:409:" + text);
  auto got = decode_payload(3, "2:409:" + text + "1:2");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1].data, "2[\"\xC3\xA9\xF0\x9F\x98\x80\"]");
  EXPECT_EQ((*got)[2].type, EngineType::ping);
}

TEST(EnginePayload, MalformedBodiesAreRefused) {
  struct Case {
    int protocol;
    std::string body;
  };
  const std::vector<Case> cases = {
      {3, ""},
      {3, "5:40"},             // runs past the body
      {3, "x:40"},             // no length
      {3, ":40"},              // empty length
      {3, "2:4"},              // a length that ends past the end
      {3, "1234567890:4"},     // absurd length
      {3, "2:40garbage"},      // trailing text without framing
      {3, "4:42\xF0\x9F\x98"},  // truncated UTF-8
      {3, "1:4\xF0\x9F\x98\x80"},  // length cuts the surrogate pair of the emoji
      {3, "2:b4AAAA"},         // binary packet
      {3, "1:9"},              // unknown type
      {4, ""},
      {4, "9"},
      {4, "bAAAA"},
      {4, "42\xFF"},
      {4, "2\x1e\x1e" "2"},     // empty packet between separators
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_payload(c.protocol, c.body)) << c.protocol << " " << c.body;
  }
}

TEST(SocketPacket, ReadsTypeNamespaceIdAndData) {
  auto p = decode_socket("2/admin,17[\"x\",1]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, SocketType::event);
  EXPECT_EQ(p->nsp, "/admin");
  EXPECT_EQ(p->id, 17u);
  EXPECT_EQ(p->data_text, "[\"x\",1]");

  auto connect = decode_socket("0{\"token\":\"t\"}");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->nsp, "/");
  EXPECT_FALSE(connect->id);
  EXPECT_EQ(connect->data_text, "{\"token\":\"t\"}");

  auto bare = decode_socket("1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, SocketType::disconnect);

  for (const char* bad : {"", "7", "51-[\"x\",{\"_placeholder\":true,\"num\":0}]", "6-0[]",
                          "21234567890123456[\"x\"]"}) {
    EXPECT_FALSE(decode_socket(bad)) << bad;
  }
  EXPECT_EQ(encode_socket(SocketType::ack, 3, "[null]"), "33[null]");
  EXPECT_EQ(encode_socket(SocketType::event, std::nullopt, "[\"a\"]"), "2[\"a\"]");
}

}  // namespace
}  // namespace http::socketio
