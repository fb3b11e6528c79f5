/*
 * Issues and checks signed device tokens, and finds the token in an incoming request. A token is
 * three base64url segments joined by dots: a fixed header, the claims, and an HMAC-SHA256 tag over
 * the first two. Verification yields the device id or nothing, without saying which check failed.
 * Plain requests give the token in the Authorization header and socket requests in the query
 * string, and both fall back to the same cookie.
 */
#include "server/pairing/auth.hpp"

#include <limits>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/pairing/secure.hpp"
#include "support/utf8.hpp"

namespace auth {

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: the same first segment on every token.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Visible ASCII and tabs only: a header that is not plain text is skipped.
bool is_plain_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// White space as Unicode counts it, within the ASCII that plain text allows.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the argument and lives only as long as the text behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes become bytes (a malformed escape stays as written); with
// `plus_is_space`, "+" becomes a space. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Two characters must follow the percent sign, so "%4" at the end of the text is copied as it
    // stands.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the character "/". The index then skips the two
        // digits, and the loop steps past the percent sign.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  // Checked on the whole result, because one character may be spread over several escapes.
  return support::valid_utf8(out) ? out : support::lossy_utf8(out);
}

// The header's JSON: an object with exactly one string member "alg".
std::optional<std::string> header_alg(std::string_view text) {
  json::Reader r(text);
  if (!r.begin_object("struct Header")) return std::nullopt;
  std::optional<std::string> alg;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "alg") {
      // A second "alg" is refused, so there is no question of which one counts.
      if (alg) return std::nullopt;
      auto v = r.read_string();
      if (!v) return std::nullopt;
      alg = std::move(*v);
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  if (!r.finish()) return std::nullopt;
  return alg;
}

// An integer claim that fits a signed 64-bit value; anything else is ignored.
std::optional<std::int64_t> integer_claim(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // A value above 9223372036854775807 is treated as absent, since the conversion would turn it
    // negative.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string sign(std::string_view key, std::string_view device_id, std::string_view device_name,
                 std::int64_t iat) {
  std::string claims;
  json::Writer w(claims);
  w.begin_object();
  w.key("deviceId");
  w.string(device_id);
  w.key("deviceName");
  w.string(device_name);
  w.key("iat");
  w.signed_number(iat);
  w.end_object();
  std::string token(kHeaderSegment);
  token += '.';
  token += secure::base64url(claims);
  // The tag is computed before the second dot is added, so it covers exactly "header.claims", the
  // same range that verify hashes.
  const auto tag = secure::hmac_sha256(key, token);
  token += '.';
  token += secure::base64url(tag);
  return token;
}

// The steps run in a fixed order: split at exactly two dots, check the algorithm, check the tag,
// and only then parse the claims. The content of the claims is thus read only after the key has
// vouched for it.
std::optional<std::string> verify(std::string_view key, std::string_view token, std::int64_t now) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view header_segment = token.substr(0, first);
  const std::string_view claims_segment = token.substr(first + 1, second - first - 1);
  const std::string_view tag_segment = token.substr(second + 1);

  auto header = secure::base64url_decode(header_segment);
  if (!header) return std::nullopt;
  auto alg = header_alg(*header);
  if (!alg || *alg != "HS256") return std::nullopt;

  const auto expected = secure::hmac_sha256(key, token.substr(0, second));
  auto tag = secure::base64url_decode(tag_segment);
  // The lengths are compared first, so the comparison below gets two ranges of equal size.
  if (!tag || tag->size() != expected.size()) return std::nullopt;
  // Takes the same time wherever the bytes differ, so timing does not show how much of a tag was
  // right.
  if (!secure::equal_constant_time(bytes_of(*tag), expected)) return std::nullopt;

  auto claims_text = secure::base64url_decode(claims_segment);
  if (!claims_text) return std::nullopt;
  auto claims = json::parse(*claims_text);
  if (!claims || !claims->is_object()) return std::nullopt;
  // The end is exclusive and the start inclusive: with exp 100 a token is refused at 100 and
  // accepted at 99, and with nbf 100 it is accepted at 100. A token without these claims, such as
  // sign makes, has no time limit here.
  if (auto exp = integer_claim(*claims, "exp"); exp && now >= *exp) return std::nullopt;
  if (auto nbf = integer_claim(*claims, "nbf"); nbf && now < *nbf) return std::nullopt;
  auto id = claims->find("deviceId");
  if (id == claims->end() || !id->is_string()) return std::nullopt;
  auto text = id->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// An Authorization header that is unreadable, of another scheme or without a token does not end
// the search; the cookie is tried next.
std::optional<std::string> request_token(Headers headers) {
  for (const auto& h : headers) {
    if (!ascii_equal_ci(h.name, "authorization")) continue;
    // Only the first Authorization header is looked at.
    if (is_plain_text(h.value)) {
      const std::string_view v = trim(h.value);
      std::size_t split = 0;
      while (split < v.size() && !is_space(v[split])) ++split;
      if (split < v.size() && ascii_equal_ci(v.substr(0, split), "bearer")) {
        // Trimming allows several spaces after the scheme, so "Bearer   abc" gives "abc".
        const std::string_view rest = trim(v.substr(split));
        if (!rest.empty()) return std::string(rest);
      }
    }
    break;
  }
  return cookie(headers, "auth_token");
}

// The first parameter named "token" decides: for "/ws?a=1&token=x%2By" the result is "x+y". If its
// value is empty, later ones are not looked at and the cookie is used.
std::optional<std::string> socket_token(std::string_view target, Headers headers) {
  const auto q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      // An empty piece, as between the two signs in "a=1&&token=x", is skipped.
      if (piece.empty()) continue;
      const auto eq = piece.find('=');
      const std::string name = percent_decode(piece.substr(0, eq), true);
      if (name != "token") continue;
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      if (!value.empty()) return value;
      break;
    }
  }
  return cookie(headers, "auth_token");
}

// Searches the Cookie headers in order and returns the first match, even when its value is empty.
// Only the first "=" separates name and value, so "auth_token=ab==" gives "ab==". A "+" stays a
// plus here, unlike in the query string.
std::optional<std::string> cookie(Headers headers, std::string_view name) {
  for (const auto& h : headers) {
    if (!ascii_equal_ci(h.name, "cookie") || !is_plain_text(h.value)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const auto semi = rest.find(';');
      const std::string_view piece = rest.substr(0, semi);
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name)
        return percent_decode(trim(piece.substr(eq + 1)), false);
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace auth
