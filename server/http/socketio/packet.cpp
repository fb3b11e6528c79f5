/*
 * Turns Engine.IO and socket.io packets into text and back, keeping no state between calls.
 * Incoming text passes through two layers: a polling body is cut into parts, each part goes
 * through the same single-packet decoder that a lone WebSocket message uses, and the data of a
 * message packet can then be read as a socket.io packet. Decoders stop at the first fault and
 * return an error instead of the packets read so far. JSON is carried as plain text and is not
 * parsed here.
 */
#include "server/http/socketio/packet.hpp"

#include <charconv>

#include "support/utf8.hpp"

namespace http::socketio {

namespace {

constexpr char kSeparator = '\x1e';

bool known_engine_type(char c) { return c >= '0' && c <= '6'; }

}  // namespace

std::string encode_engine(EngineType type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 1);
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

support::Result<EnginePacket> decode_engine(std::string_view text) {
  if (text.empty()) return support::fail("empty packet");
  if (text.front() == 'b') return support::fail("binary packets are not accepted");
  if (!known_engine_type(text.front())) return support::fail("unknown packet type");
  // Under protocol 4 this is the check that covers each part, since the body is split without
  // being validated first.
  if (!support::valid_utf8(text)) return support::fail("packet is not valid UTF-8");
  return EnginePacket{static_cast<EngineType>(text.front()), std::string(text.substr(1))};
}

// Counts lead bytes, so the result holds for valid UTF-8 only: "é" (two bytes) gives 1, an emoji
// of four bytes gives 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Every lead byte starts one code unit; a four-byte sequence is a
    // surrogate pair, two units.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

std::string encode_payload(int protocol, const std::vector<std::string>& packets) {
  // The views borrow from `packets`, which outlives this call, so no packet text is copied before
  // the join.
  return encode_payload_of(protocol, std::vector<std::string_view>(packets.begin(), packets.end()));
}

std::string encode_payload_of(int protocol, const std::vector<std::string_view>& packets) {
  std::string out;
  if (protocol >= 4) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i) out.push_back(kSeparator);
      out.append(packets[i]);
    }
    return out;
  }
  for (const auto& p : packets) {
    // The prefix counts UTF-16 units while the append copies bytes: "4é" is three bytes but goes
    // out as "2:4é".
    out.append(std::to_string(utf16_length(p)));
    out.push_back(':');
    out.append(p);
  }
  return out;
}

support::Result<std::vector<EnginePacket>> decode_payload(int protocol, std::string_view body) {
  std::vector<EnginePacket> out;
  if (protocol >= 4) {
    std::size_t start = 0;
    for (;;) {
      auto end = body.find(kSeparator, start);
      auto part = body.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                   : end - start);
      auto packet = decode_engine(part);
      // An empty part is refused here, so an empty body, a doubled separator or a trailing one
      // fails the whole payload.
      if (!packet) return std::unexpected(packet.error());
      out.push_back(std::move(*packet));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }
  if (!support::valid_utf8(body)) return support::fail("payload is not valid UTF-8");
  std::size_t at = 0;
  if (body.empty()) return support::fail("empty payload");
  while (at < body.size()) {
    auto colon = body.find(':', at);
    // At most nine digits are accepted, which keeps the parsed length below 10^9.
    if (colon == std::string_view::npos || colon == at || colon - at > 9)
      return support::fail("bad payload length");
    std::size_t length = 0;
    auto digits = body.substr(at, colon - at);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return support::fail("bad payload length");
    // Walk `length` UTF-16 units of text; a surrogate pair may not be split.
    std::size_t pos = colon + 1;
    std::size_t units = 0;
    while (units < length) {
      if (pos >= body.size()) return support::fail("payload length runs past the body");
      auto seq = support::utf8_sequence(body, pos);
      if (seq == 0) return support::fail("payload is not valid UTF-8");
      // A four-byte sequence adds two units, so `units` can step over `length`: in "2:4😀" it goes
      // from 1 to 3, and the check after the loop refuses it.
      units += seq == 4 ? 2 : 1;
      pos += seq;
    }
    if (units != length) return support::fail("payload length splits a character");
    // `pos` is now the byte just past the packet, where the next length prefix must begin. A
    // length of 0 yields an empty packet, which is refused.
    auto packet = decode_engine(body.substr(colon + 1, pos - colon - 1));
    if (!packet) return std::unexpected(packet.error());
    out.push_back(std::move(*packet));
    at = pos;
  }
  return out;
}

support::Result<SocketPacket> decode_socket(std::string_view text) {
  if (text.empty()) return support::fail("empty socket.io packet");
  char t = text.front();
  if (t == '5' || t == '6') return support::fail("binary socket.io packets are not accepted");
  if (t < '0' || t > '4') return support::fail("unknown socket.io packet type");
  SocketPacket p;
  p.type = static_cast<SocketType>(t);
  std::size_t at = 1;
  if (at < text.size() && text[at] == '/') {
    auto comma = text.find(',', at);
    if (comma == std::string_view::npos) {
      // A namespace alone ("1/chat") ends the packet.
      p.nsp = std::string(text.substr(at));
      return p;
    }
    p.nsp = std::string(text.substr(at, comma - at));
    at = comma + 1;
  }
  std::size_t digits_end = at;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
    ++digits_end;
  if (digits_end > at) {
    // JavaScript's safe integers end at 2^53; an id beyond that is no id.
    if (digits_end - at > 15) return support::fail("acknowledgement id too large");
    std::uint64_t id = 0;
    // The result needs no check: the range holds one to fifteen digits, which always fit in 64
    // bits.
    std::from_chars(text.data() + at, text.data() + digits_end, id);
    p.id = id;
    at = digits_end;
  }
  p.data_text = std::string(text.substr(at));
  return p;
}

std::string encode_socket(SocketType type, std::optional<std::uint64_t> id,
                          std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  out.push_back(static_cast<char>(type));
  if (id) out.append(std::to_string(*id));
  out.append(data);
  return out;
}

}  // namespace http::socketio
