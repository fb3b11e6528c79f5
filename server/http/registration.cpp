/*
 * Checks the JSON with which a client registers for push or activity updates, and reduces it to
 * the members worth storing. The relay address is parsed the way browsers parse URLs and cut down
 * to its https origin, so different spellings of one host are stored alike. Hosts pass through
 * percent-decoding, conversion to ASCII and a check for forbidden characters before they are read
 * as IPv4 or kept as a name. Any failed check makes the whole result none, and the caller gets no
 * reason.
 */
#include "server/http/registration.hpp"

#include <arpa/inet.h>

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>

#include "json/value.hpp"
#include "server/push/base64.hpp"
#include "server/simulator/text.hpp"

namespace http::registration {

namespace {

// Counted in Unicode scalar values, not bytes, so the stored text can be longer than this in
// UTF-8.
constexpr std::size_t kMaxTicket = 1024;
constexpr std::size_t kKeyBytes = 32;

// Unicode scalar values of valid UTF-8 (JSON strings are valid UTF-8).
std::size_t scalar_count(std::string_view s) {
  // Counts the bytes that are not continuation bytes (10xxxxxx). "é" is C3 A9 and counts as one.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `relay` must be an object. The ticket is returned as received, without trimming.
std::optional<std::string> ticket_of(const json::Value& relay) {
  auto it = relay.find("ticket");
  if (it == relay.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  const std::size_t n = scalar_count(text);
  if (n < 1 || n > kMaxTicket) return std::nullopt;
  return text;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Also reads decimal and octal digits for ipv4_number, which compares the value with its radix.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leaves "+" as it is, since it has no special meaning in a host. Incomplete or invalid escapes
// are kept, and their "%" later makes the host forbidden.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One part of a dotted address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A lone "0" never gets here empty, because the octal prefix needs
  // two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // Refuses digits beyond the radix: "08" is octal and fails at the 8.
    if (d < 0 || d >= radix) return std::nullopt;
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // far out of range; stays so
    else v = v * radix + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Yields at least one part, even for empty text, so callers may use back(). "a.b." gives "a", "b"
// and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With two parts the last may take three bytes, so the limit is 1 << 24; with four parts it is
  // 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// "[...]" with the address written as the URL Standard serialises it.
std::optional<std::string> ipv6_host(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inside);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at length 1 means that only a run of two or more zero pieces is shortened. The strict
  // comparison below keeps the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After another piece one colon is already written, so a single one completes the "::"; at
      // the start both are needed. 2001:db8:0:0:0:0:0:1 becomes [2001:db8::1].
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default: return false;
  }
}

// Plain ASCII names only need lower case. Anything else goes through ICU, including names with an
// "xn--" label, whose encoded part has to be checked even though it is ASCII.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      punycode = true;
  if (ascii && !punycode) {
    std::string out = domain;
    for (auto& c : out) c = lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                           UIDNA_NONTRANSITIONAL_TO_UNICODE;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(uidna_openUTS46(options, &status), uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // The output length is not known in advance. If this room were too small, ICU would report a
  // failure and the host would be refused, not cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports faults in the name here and not in `status`, so both must be tested.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// The order matters: decoding and conversion can produce characters that the input did not show,
// so the forbidden characters and the IPv4 form are checked on the result.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> https_origin(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string url;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);

  std::size_t i = 0;
  if (url.empty() || !ascii_alpha(url[0])) return std::nullopt;
  while (i < url.size() && (ascii_alpha(url[i]) || ascii_digit(url[i]) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  std::string scheme = url.substr(0, i);
  for (auto& c : scheme) c = lower(c);
  if (scheme != "https") return std::nullopt;
  ++i;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < url.size() && url[end] != '/' && url[end] != '\\' && url[end] != '?' && url[end] != '#') ++end;
  std::string_view authority = std::string_view(url).substr(i, end - i);
  // The last "@" ends the user info, so in "a@b@host" the host is "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  // The port follows the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address and must not be taken for the start of the
  // port.
  bool bracket = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') bracket = true;
    else if (authority[k] == ']') bracket = false;
    else if (authority[k] == ':' && !bracket) {
      colon = k;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, colon));
  if (!host) return std::nullopt;
  std::string origin = "https://" + *host;
  if (colon != std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    // A colon with nothing after it is accepted as no port.
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!ascii_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so a long run of digits cannot overflow; leading zeros do no
        // harm.
        if (port > 65535) return std::nullopt;
      }
      if (port != 443) origin += ":" + std::to_string(port);
    }
  }
  return origin;
}

std::optional<std::string> relay_origin(const json::Value& url) {
  if (!url.is_string()) return std::nullopt;
  return https_origin(url.get_ref<const std::string&>());
}

// Copies only the four known names, and only when their value is a boolean; anything else is
// dropped without an error. If nothing is left, `object` gets no "events" member at all.
json::Value with_events(json::Value object, const json::Value& body) {
  auto events = body.is_object() ? body.find("events") : body.end();
  if (events == body.end() || !events->is_object()) return object;
  json::Value taken = json::Value::object();
  for (const char* name : {"completed", "alarm", "paused", "update"}) {
    auto it = events->find(name);
    if (it != events->end() && it->is_boolean()) taken[name] = *it;
  }
  if (!taken.empty()) object["events"] = std::move(taken);
  return object;
}

// Takes two forms: a relay with url, ticket and key, or a bare device token. The form is chosen by
// `relay` alone, so a faulty relay is refused and never falls back to the token.
std::optional<json::Value> parse_push_registration(const json::Value& body) {
  if (!body.is_object() || body.empty()) return std::nullopt;
  auto relay = body.find("relay");
  // Absent, null, false, 0 and "" all mean that there is no relay. An empty object or array does
  // not, and is refused below.
  const bool legacy = relay == body.end() || relay->is_null() || (relay->is_boolean() && !relay->get<bool>()) ||
                      (relay->is_number() && relay->get<double>() == 0) ||
                      (relay->is_string() && relay->get_ref<const std::string&>().empty());
  if (!legacy) {
    if (!relay->is_object() || relay->empty()) return std::nullopt;
    auto url = relay->find("url");
    if (url == relay->end()) return std::nullopt;
    auto origin = relay_origin(*url);
    if (!origin) return std::nullopt;
    auto ticket = ticket_of(*relay);
    if (!ticket) return std::nullopt;
    auto key = body.find("key");
    if (key == body.end() || !key->is_string()) return std::nullopt;
    const auto& key_text = key->get_ref<const std::string&>();
    // Padded and unpadded base64 are both accepted. The key is encoded again when stored, so both
    // spellings end up the same.
    auto bytes = push::base64::decode(key_text, push::base64::Padding::required);
    if (!bytes) bytes = push::base64::decode(key_text, push::base64::Padding::absent);
    if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
    json::Value stored = json::Value::object();
    stored["relayUrl"] = *origin;
    stored["ticket"] = *ticket;
    stored["key"] = push::base64::encode(*bytes);
    return with_events(std::move(stored), body);
  }
  auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return std::nullopt;
  // Trimmed and put in lower case before the checks, so the length limits apply to the text that
  // is stored.
  std::string cleaned(simulator::text::trim(token->get_ref<const std::string&>()));
  for (auto& c : cleaned) c = lower(c);
  if (cleaned.size() < 32 || cleaned.size() > 200) return std::nullopt;
  for (char c : cleaned)
    if (hex_value(c) < 0) return std::nullopt;
  auto env = body.find("environment");
  // Only the exact text "sandbox" selects it; a missing or different value means production.
  const bool sandbox = env != body.end() && env->is_string() && env->get_ref<const std::string&>() == "sandbox";
  json::Value stored = json::Value::object();
  stored["token"] = cleaned;
  stored["environment"] = sandbox ? "sandbox" : "production";
  return with_events(std::move(stored), body);
}

// An absent name gives no change, while null gives a change without a value, so callers can tell
// the two apart. One faulty entry refuses the whole body, even if the other was good.
std::optional<std::vector<ActivityChange>> parse_activity_registration(const json::Value& body) {
  if (!body.is_object() || body.empty()) return std::nullopt;
  std::vector<ActivityChange> changes;
  for (const char* name : {"start", "update"}) {
    auto entry = body.find(name);
    if (entry == body.end()) continue;
    if (entry->is_null()) {
      changes.emplace_back(name, std::nullopt);
      continue;
    }
    if (!entry->is_object() || entry->empty()) return std::nullopt;
    auto url = entry->find("url");
    if (url == entry->end()) return std::nullopt;
    auto origin = relay_origin(*url);
    auto ticket = ticket_of(*entry);
    if (!origin || !ticket) return std::nullopt;
    json::Value stored = json::Value::object();
    stored["relayUrl"] = *origin;
    stored["ticket"] = *ticket;
    changes.emplace_back(name, std::move(stored));
  }
  // A body with neither name asks for nothing and is refused as well.
  if (changes.empty()) return std::nullopt;
  return changes;
}

}  // namespace http::registration
