#pragma once
// The framing and message forms of the channel on the driver program's
// standard streams. A message is the byte 0x1E, one compact JSON object and a
// line feed; any other line the driver writes on its standard output is its
// own log text. Both functions are pure: the session reads, writes and logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"

namespace driver::channel::wire {

// The channel protocol this server speaks, and its own version text.
inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::string_view kCoreVersion = "0.6.0";
inline constexpr char kSeparator = '\x1e';

struct Welcome {
  std::uint32_t protocol;
  std::string_view core;
};
struct Refused {
  std::uint32_t protocol;
  std::string_view reason;
};
struct Request {
  std::uint64_t id;
  std::string_view command;
  const json::Value& args;
};
using Outbound = std::variant<Welcome, Refused, Request>;

// The whole line: separator, compact JSON with "type" first, line feed.
std::string encode(const Outbound& message);

struct RemoteError {
  std::string code;
  std::string message;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

namespace inbound {
struct Hello {
  std::uint32_t protocol = 0;
  std::string driver;
};
struct Refused {
  std::uint32_t protocol = 0;
  std::string reason;
};
struct Event {
  std::string event;
  json::Value data;
};
struct Response {
  std::uint64_t id = 0;
  json::Value result;
  std::optional<RemoteError> error;
};
}  // namespace inbound
using Inbound = std::variant<inbound::Hello, inbound::Refused, inbound::Event, inbound::Response>;

// The kind name and members, for debug records.
std::string debug_text(const Inbound& message);

struct Message {
  Inbound message;
};
struct Unreadable {
  std::string error;
};
struct Log {
  std::string text;
};
using Classified = std::variant<Message, Unreadable, Log>;

inline constexpr std::string_view kNotUtf8Log = "<log line that is not UTF-8>";

// One line of the driver's standard output, with or without its line end.
Classified classify(std::string_view line);

}  // namespace driver::channel::wire
