/*
 * Works out where the configuration file and the driver are, reads single settings from the parsed
 * file, and builds the driver's arguments. Lookups that can fail return an empty optional or
 * `unset`, so a missing file and a malformed one look the same to the caller.
 */
#include "server/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "json/text.hpp"

#include "support/current_exe.hpp"

namespace fs = std::filesystem;

namespace config {

fs::path RunArgs::config_path() const { return config ? *config : default_config_path(); }

std::vector<std::string> RunArgs::driver_args(const fs::path& config_path) const {
  std::vector<std::string> args{"--config", config_path.native()};
  if (controller) {
    args.emplace_back("--controller");
    args.push_back(*controller);
  }
  if (watch_directory) {
    args.emplace_back("--watch-directory");
    args.push_back(watch_directory->native());
  }
  // The driver gets at most three: a level of 5 becomes "-vvv", and 0 adds no argument.
  if (verbose > 0) args.push_back("-" + std::string(std::min<int>(verbose, 3), 'v'));
  return args;
}

// An empty HOME counts as unset. The user database comes next, and the current folder is the last
// resort.
fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf may return -1 when it has no fixed limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives status 0 and a null `found`, so both are tested. The folder's
  // text lies in `buffer` and is copied into the path before that goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return fs::path(".");
}

fs::path default_config_path() {
  return home_folder() / "Library/Application Support/Vantrel" / ".cncrc";
}

std::optional<nlohmann::json> read_cncrc(const fs::path& path) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on POSIX systems, so it is ruled out first.
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // The strict reader: nothing but white space around the value, no byte-order
  // mark, and its nesting limit.
  auto doc = json::parse(bytes.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A value of the wrong type counts as not set: "enabled": "no" gives `unset`, not `no`.
TlsSetting configured_tls(const nlohmann::json* document) {
  if (!document || !document->is_object()) return TlsSetting::unset;
  auto tls = document->find("tls");
  if (tls == document->end() || !tls->is_object()) return TlsSetting::unset;
  auto enabled = tls->find("enabled");
  if (enabled == tls->end() || !enabled->is_boolean()) return TlsSetting::unset;
  return enabled->get<bool>() ? TlsSetting::yes : TlsSetting::no;
}

std::optional<std::string> configured_controller(const nlohmann::json* document) {
  if (!document || !document->is_object()) return std::nullopt;
  auto c = document->find("controller");
  if (c == document->end() || !c->is_string()) return std::nullopt;
  auto text = c->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<fs::path> bundled_driver() {
  auto exe = support::current_exe();
  if (!exe) return std::nullopt;
  fs::path folder = exe->parent_path();
  if (folder.empty()) return std::nullopt;
  fs::path candidate = folder / "vantrel-driver";
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

namespace config_detail {

// Comma-separated whole milliseconds from 1 to 3600000, exactly `count` of them.
std::optional<std::vector<std::uint32_t>> parse_millisecond_list(std::string_view text, std::size_t count) {
  std::vector<std::uint32_t> out;
  while (true) {
    const auto comma = text.find(',');
    const auto part = text.substr(0, comma);
    // Seven digits are enough for 3600000 and keep the sum within 32 bits. The empty test also
    // catches a trailing comma, which leaves an empty last part.
    if (part.empty() || part.size() > 7) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v < 1 || v > 3600000) return std::nullopt;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Counted at the end, so a list that is too long is refused, not cut short.
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace config_detail

std::optional<std::vector<std::uint32_t>> parse_driver_timings(std::string_view text) {
  return config_detail::parse_millisecond_list(text, 8);
}

std::optional<std::vector<std::uint32_t>> parse_update_timeouts(std::string_view text) {
  return config_detail::parse_millisecond_list(text, 2);
}

}  // namespace config
