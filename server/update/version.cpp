/*
 * Parses semantic versions and puts them in a total order. parse_version cuts off the build part,
 * then the pre-release part, and reads three numbers from what remains; a fault at any stage
 * refuses the whole text. compare goes through the same parts from major to build and stops at the
 * first difference. Unlike the precedence of the standard, it lets build identifiers decide a tie,
 * so 0.6.0 ranks below 0.6.0+1.
 */
#include "server/update/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace update::manifest {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts 0 but not 01. A value beyond 64 bits, such as 18446744073709551616, is refused through
// the error code of from_chars.
bool number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool identifiers(std::string_view s, bool numeric_rule, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Also catches a trailing dot: for "a." the next start equals the length and gives an empty
    // piece.
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Numeric pre-release identifiers carry no leading zeros.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // By value; where only leading zeros differ, the shorter text ranks lower.
      const std::string_view x = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      const std::string_view y = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  // When all shared identifiers are equal, the shorter list ranks lower: alpha before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc is below 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  return compare_ids(a.build, b.build);
}

support::Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return support::fail(fmt::format("malformed: version {} is not semver", text)); };
  Version v;
  std::string_view rest = text;
  // The plus must be cut first, because build identifiers may contain a dash: 1.0.0+a-b has no
  // pre-release.
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1), false, v.build)) return bad();
    rest = rest.substr(0, plus);
  }
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(rest.substr(dash + 1), true, v.pre)) return bad();
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) return bad();
  const auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!number(rest.substr(0, d1), v.major) || !number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !number(rest.substr(d2 + 1), v.patch)) {
    return bad();
  }
  return v;
}

}  // namespace update::manifest
