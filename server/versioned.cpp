#include "server/versioned.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace versioned {
namespace {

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
  if (!support::valid_utf8(stem)) stem.clear();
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
