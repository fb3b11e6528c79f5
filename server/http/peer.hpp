#pragma once
// The TCP peer of a connection, as accepted. Every request carries it; no
// forwarding header is ever consulted.

#include <array>
#include <cstdint>
#include <string>

namespace http {

struct PeerAddress {
  bool v6 = false;
  // IPv4 in the first four bytes, IPv6 in all sixteen.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  static PeerAddress v4_address(std::array<std::uint8_t, 4> b, std::uint16_t port);
  // Parses an IP address text (no port); none when it is not one.
  static bool parse(const std::string& text, std::uint16_t port, PeerAddress& out);

  // 127.x.y.z, ::1, or ::ffff:127.x.y.z.
  bool is_loopback() const;
  // The address alone: a dotted quad, or the compressed IPv6 text (an
  // IPv4-mapped address as "::ffff:" and the dotted quad).
  std::string ip_text() const;
  // The socket address: "a.b.c.d:port", or "[v6]:port".
  std::string to_string() const;
};

}  // namespace http
