#include "server/versioned.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace versioned {
namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The name without its last extension; a leading dot does not start one.
std::string stem_of(const std::string& name) {
  if (name == "." || name == "..") return std::string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_backup_name(const std::string& name) {
  return name.size() > 4 && name.ends_with(".bak");
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& stored, std::uint64_t old_version) {
  std::string stem = stem_of(stored.filename().string());
  if (!valid_utf8(stem)) stem.clear();
  return stored.parent_path() / fmt::format("{}.v{}.bak", stem, old_version);
}

void remove_backups(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_backup_name(name)) continue;
    // Only files: a folder that happens to carry the name stays.
    std::error_code ignored;
    if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace versioned
