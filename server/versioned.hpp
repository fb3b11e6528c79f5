#pragma once
// Backups of stored documents converted to a newer version: "<stem>.v<old>.bak"
// beside the file, removed again at the next start.

#include <cstdint>
#include <filesystem>

namespace versioned {

std::filesystem::path backup_path(const std::filesystem::path& stored, std::uint64_t old_version);

// Deletes every "*.bak" file directly in `folder`; every failure is ignored.
void remove_backups(const std::filesystem::path& folder);

}  // namespace versioned
