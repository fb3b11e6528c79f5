/*
 * Looks up and edits header fields without regard to ASCII case, builds the common replies and
 * decodes query text. The reply helpers fill a fresh Response, and parse_form splits a query
 * before it hands the names and values to percent_decode. Lookups return views into the stored
 * strings, so a result must not outlive the object or a change to its fields.
 */
#include "server/http/message.hpp"

#include <algorithm>

namespace http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Bytes other than ASCII letters must match exactly, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The new field goes to the end, not to the old one's place. `name` must not view a field stored
// here, because the erase comes before the copy.
void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

// An absent parameter and an empty one both give an empty view.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

Response reply(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response empty_reply(int status) {
  Response r;
  r.status = status;
  return r;
}

Response json_reply(int status, std::string json_text) {
  return reply(status, "application/json", std::move(json_text));
}

Response unauthorized() { return reply(401, "text/plain; charset=utf-8", "Unauthorized"); }

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the percent sign. Decoded output is not scanned again:
    // "%2541" gives "%41", not "A".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Splitting comes before decoding, so an encoded "%26" stays inside its value.
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(piece.substr(eq + 1), true);
    // Names are compared decoded, so "a=1&%61=2" is refused.
    for (const auto& [k, v] : out)
      if (k == name) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace http
