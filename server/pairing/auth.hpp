#pragma once
// Device tokens: JSON Web Tokens signed with HMAC-SHA256 ("HS256") under the
// server secret, and where an incoming request carries one.
//
// A token's claims are exactly {"deviceId", "deviceName", "iat"} (iat in
// seconds); no lifetime is written. A token stays valid while the secret is
// unchanged and its device is paired: whether the device is still paired is
// `pairing::PairingService::authenticate`'s check, not this module's.
//
// Everything here is a pure function; the key is the secret text's own bytes
// as stored, which callers take under the pairing state lock. Nothing here
// logs, and a refusal never says why.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth {

// Whole seconds of a millisecond clock reading, rounded down (also before 1970).
inline std::int64_t seconds_floor(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// The decoded header of a token; only `alg` is looked at.
struct Header {
  std::string alg;
};

std::string sign(std::string_view key, std::string_view device_id, std::string_view device_name,
                 std::int64_t iat);

// The "deviceId" claim of an acceptable token, or none. `now` is in seconds
// since the epoch (the clock's milliseconds divided by 1000, rounded down).
// Refused: not exactly three segments, base64url that is not strict, a header
// without exactly one string "alg" equal to "HS256", a tag that is not the
// 32-byte HMAC (compared in constant time), claims that do not parse, an
// integer "exp" with now >= exp, an integer "nbf" with now < nbf, a missing or
// empty string "deviceId".
std::optional<std::string> verify(std::string_view key, std::string_view token, std::int64_t now);

// One header line of a request as the HTTP layer received it. Names are
// compared without regard to ASCII case; values are the raw bytes.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};
using Headers = std::span<const HeaderLine>;

// The token of an HTTP request: "Authorization: Bearer <token>" (scheme in any
// case, visible ASCII only), else the cookie "auth_token".
std::optional<std::string> request_token(Headers headers);

// The token of a socket.io handshake: the first "token" query parameter of
// `target` (the request target, path and query) when its value is not empty;
// an empty first one ends the query search. Else the cookie "auth_token".
std::optional<std::string> socket_token(std::string_view target, Headers headers);

// The percent-decoded value of the first cookie named `name` (case-sensitive)
// over every "Cookie" header in order, even when empty; none when absent.
std::optional<std::string> cookie(Headers headers, std::string_view name);

}  // namespace auth
