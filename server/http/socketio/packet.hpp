#pragma once
// The two wire layers of a socket.io connection, as pure functions:
//
// - Engine.IO packets and the payloads that carry several of them in one HTTP
//   body. Protocol 4 separates the packets with the record separator 0x1E;
//   protocol 3 frames each one as "<length>:<packet>", the length counted in
//   UTF-16 code units of the packet's text, as JavaScript counts string length.
// - socket.io packets inside Engine.IO "message" packets: type digit, optional
//   namespace ("/chat,"), optional acknowledgement id, optional JSON data.
//
// Binary attachments (Engine.IO "b..." packets, socket.io types 5 and 6) are
// recognised and refused: nothing in this system sends binary data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.hpp"
#include "support/error.hpp"

namespace http::socketio {

enum class EngineType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct EnginePacket {
  EngineType type = EngineType::noop;
  std::string data;
  friend bool operator==(const EnginePacket&, const EnginePacket&) = default;
};

// One packet as text: the type digit followed by the data.
std::string encode_engine(EngineType type, std::string_view data = {});
// One packet from a WebSocket text message (either protocol) or a payload part.
// Fails on an empty text, an unknown type, a binary packet or invalid UTF-8.
support::Result<EnginePacket> decode_engine(std::string_view text);

// The number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

// Payloads of already encoded packets (each "type digit + data").
std::string encode_payload(int protocol, const std::vector<std::string>& packets);
// The same, of texts held elsewhere.
std::string encode_payload_of(int protocol, const std::vector<std::string_view>& packets);
// A polling body. Fails on framing that does not add up, a length that runs
// past the body, invalid UTF-8 or a packet that `decode_engine` refuses.
support::Result<std::vector<EnginePacket>> decode_payload(int protocol, std::string_view body);

enum class SocketType : char {
  connect = '0',
  disconnect = '1',
  event = '2',
  ack = '3',
  connect_error = '4',
  binary_event = '5',
  binary_ack = '6',
};

struct SocketPacket {
  SocketType type = SocketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  // The JSON text of the data, empty when the packet carries none; the
  // reader of the packet parses it.
  std::string data_text;
};

// Reads the data of an Engine.IO message packet: binary packets, unknown
// types, a namespace without its comma and ids too large are refused.
support::Result<SocketPacket> decode_socket(std::string_view text);

// "2" [nsp ","] [id] data for the namespace "/" only, which is all this server
// has; `data` is compact JSON text.
std::string encode_socket(SocketType type, std::optional<std::uint64_t> id, std::string_view data);

}  // namespace http::socketio
