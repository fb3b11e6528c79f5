/*
 * Turns socket addresses into one 16-byte form with a family flag, and back into text. Boost.Asio
 * does the parsing and formatting; the loopback test works on the raw bytes.
 */
#include "server/http/peer.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace http {

namespace ip = boost::asio::ip;

PeerAddress PeerAddress::v4_address(std::array<std::uint8_t, 4> b, std::uint16_t port) {
  PeerAddress p;
  // Fills the first four bytes; the rest stay zero.
  std::copy(b.begin(), b.end(), p.bytes.begin());
  p.port = port;
  return p;
}

bool PeerAddress::parse(const std::string& text, std::uint16_t port, PeerAddress& out) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return false;
  // Cleared only after a successful parse, so a failure leaves `out` untouched and a success
  // leaves no old bytes behind an IPv4 address.
  out = PeerAddress{};
  out.port = port;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    out.bytes = a.to_v6().to_bytes();
  }
  return true;
}

bool PeerAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == one) return true;
  bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                bytes[10] == 0xff && bytes[11] == 0xff;
  return mapped && bytes[12] == 127;
}

std::string PeerAddress::ip_text() const {
  if (!v6) return ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
  return ip::address_v6(bytes).to_string();
}

std::string PeerAddress::to_string() const {
  if (!v6) return ip_text() + ":" + std::to_string(port);
  return "[" + ip_text() + "]:" + std::to_string(port);
}

}  // namespace http
