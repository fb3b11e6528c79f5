#pragma once
// Randomness, digests and encodings shared by the server's trust code: the
// server secret and identity, request and device ids, client fingerprints,
// certificate fingerprints and token signatures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace secure {

// Bytes from the system's cryptographically secure source. A source that
// fails ends the program: nothing may go on with a predictable secret.
void random_bytes(std::span<std::uint8_t> out);

// `count` random bytes as 2 * `count` lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

// A random UUID of version 4 in its 36-character lower-case hyphenated form.
std::string uuid_v4();

std::string hex(std::span<const std::uint8_t> bytes);

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
Digest hmac_sha256(std::string_view key, std::string_view message);

// Compares all bytes whatever they hold, so the time taken tells nothing of
// where the first difference lies.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Base64url (RFC 4648 section 5) without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
inline std::string base64url(std::string_view text) {
  return base64url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Strict decoding: the URL-safe alphabet only, no padding, no length of 1
// modulo 4, and the unused low bits of the last character zero. Anything else
// is none.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace secure
