/*
 * Pins down the channel's line format in both directions. The encoding test compares whole lines
 * byte for byte, while the reading tests pass lines through classify() and look at which
 * alternative comes back and what it holds. Most inputs are built by one framing helper; those
 * that test the framing itself are spelled out by hand.
 */
#include "server/driver/channel/wire.hpp"

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/write.hpp"

namespace wire_test {

using namespace driver::channel::wire;

// Builds the frame independently of encode(), so a change to the separator or line end there shows
// up as a mismatch.
std::string msg(std::string_view json) { return std::string(1, '\x1e') + std::string(json) + "\n"; }

TEST(DriverWire, EncodesEachKindWithTypeFirst) {
  EXPECT_EQ(encode(Welcome{1, "0.6.0"}), msg(R"({"type":"welcome","protocol":1,"core":"0.6.0"})"));
  // The line feed inside the reason must come out as the two characters \n, or it would cut the
  // message in two.
  EXPECT_EQ(encode(Refused{1, "no \"way\"\n"}), msg(R"({"type":"refused","protocol":1,"reason":"no \"way\"\n"})"));
  // The arguments need a named variable because Request keeps a reference to them. They are given
  // with "z" before "a" and expected back with the keys sorted at both levels.
  const json::Value args = *json::parse(R"({"z":1,"a":{"c":"é","b":[1.5,null]}})");
  // The id is the largest 64-bit value, 2^64 - 1, which would lose digits if it passed through a
  // double.
  EXPECT_EQ(encode(Request{18446744073709551615ull, "broadcast", args}),
            msg(R"({"type":"request","id":18446744073709551615,"command":"broadcast","args":{"a":{"b":[1.5,null],"c":"é"},"z":1}})"));
}

TEST(DriverWire, ClassifiesLogLines) {
  struct Case {
    std::string line;
    std::string text;
  };
  // Covers empty lines, both line ends, a doubled carriage return, bytes that are not UTF-8, and a
  // separator that is not the first byte.
  const Case cases[] = {
      {"\r\n", ""},
      {"\n", ""},
      {"", ""},
      {"plain log\n", "plain log"},
      {"windows log\r\n", "windows log"},
      {"two\r\r\n", "two\r"},
      {"\xff\xfe\n", std::string(kNotUtf8Log)},
      {" \x1e{\"type\":\"hello\",\"protocol\":1}\n", " \x1e{\"type\":\"hello\",\"protocol\":1}"},
  };
  for (const auto& c : cases) {
    auto r = classify(c.line);
    ASSERT_TRUE(std::holds_alternative<Log>(r)) << c.line;
    EXPECT_EQ(std::get<Log>(r).text, c.text);
  }
}

TEST(DriverWire, ReadsMessagesAnyMemberOrder) {
  auto hello = classify(msg(R"({"driver":"x","type":"hello","protocol":1})"));
  ASSERT_TRUE(std::holds_alternative<Message>(hello));
  const auto& h = std::get<inbound::Hello>(std::get<Message>(hello).message);
  EXPECT_EQ(h.protocol, 1u);
  EXPECT_EQ(h.driver, "x");

  // No line feed and no driver name: a last line cut off by the end of output still has to be
  // read.
  auto bare = classify("\x1e{\"type\":\"hello\",\"protocol\":1}");
  EXPECT_EQ(std::get<inbound::Hello>(std::get<Message>(bare).message).driver, "");

  auto refused = classify(msg(R"({"type":"refused","protocol":3})"));
  EXPECT_EQ(std::get<inbound::Refused>(std::get<Message>(refused).message).reason, "");

  auto event = classify(msg(R"({"type":"event","event":"port.closed"})"));
  const auto& e = std::get<inbound::Event>(std::get<Message>(event).message);
  EXPECT_EQ(e.event, "port.closed");
  EXPECT_TRUE(e.data.is_null());

  // classify() removes the "\r\n", so the blank and tab reach the JSON reader, which must accept
  // them after the object.
  auto trailing_blank = classify("\x1e{\"type\":\"response\",\"id\":7} \t\r\n");
  const auto& r = std::get<inbound::Response>(std::get<Message>(trailing_blank).message);
  EXPECT_EQ(r.id, 7u);
  EXPECT_TRUE(r.result.is_null());
  EXPECT_FALSE(r.error);

  auto null_error = classify(msg(R"({"type":"response","id":7,"error":null,"result":[1]})"));
  const auto& n = std::get<inbound::Response>(std::get<Message>(null_error).message);
  EXPECT_FALSE(n.error);
  EXPECT_EQ(json::to_compact(n.result), "[1]");

  auto code_only = classify(msg(R"({"type":"response","id":7,"error":{"code":"x"},"result":2})"));
  const auto& c = std::get<inbound::Response>(std::get<Message>(code_only).message);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error, (RemoteError{"x", ""}));
  EXPECT_EQ(json::to_compact(c.result), "2");

  // Neither an unknown member nor a "protocol" of the wrong type matters to an event.
  auto unknown_members = classify(msg(R"({"type":"event","event":"a","extra":{"deep":[1,2]},"protocol":"x"})"));
  EXPECT_TRUE(std::holds_alternative<Message>(unknown_members));
}

TEST(DriverWire, UnreadableMessages) {
  struct Case {
    std::string json;
    std::string error;  // empty: only unreadable is checked
  };
  // The u32 range is tested just outside both ends, with -1 and 4294967296, which is 2^32. In the
  // last case the raw literal keeps \xff as a backslash and three letters, so the reader meets an
  // invalid JSON escape, not a stray byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"Hello","protocol":1})", ""},
      {R"({"type":"hello"})", "missing field `protocol`"},
      {R"({"type":"hello","protocol":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","protocol":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"hello","protocol":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"hello","protocol":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol":1})", "missing field `type`"},
      {R"({"type":"event"})", "missing field `event`"},
      {R"({"type":"response","id":7,"error":{"message":"x"}})", "missing field `code`"},
      {R"({"type":"response","id":7,"error":{"code":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"hello","protocol":1,"protocol":1})", "duplicate field `protocol`"},
      {R"({"type":"hello","protocol":1}x)", "trailing characters"},
      {R"([1])", ""},
      {R"({"type":"hello","protocol":1,"driver":"\xff"})", ""},
  };
  for (const auto& c : cases) {
    auto r = classify(msg(c.json));
    ASSERT_TRUE(std::holds_alternative<Unreadable>(r)) << c.json;
    const auto& text = std::get<Unreadable>(r).error;
    if (!c.error.empty()) {
      // Only the start is compared, since the position follows the expected words.
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.json;
    }
    // Checked for each case, including those found after parsing, such as a missing field.
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << c.json << ": " << text;
  }
}

}  // namespace
