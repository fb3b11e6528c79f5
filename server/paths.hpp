#pragma once
// The one-time take-over of an earlier install kept in the home folder.

#include <filesystem>
#include <optional>
#include <vector>

#include "support/error.hpp"

namespace paths {

using TakeOver = support::Result<std::vector<std::filesystem::path>>;

// The earlier paths copied from the home folder into the default data folder;
// nothing when a --config path is given.
TakeOver take_over_home_install(const std::optional<std::filesystem::path>& config);

TakeOver take_over(const std::filesystem::path& earlier, const std::filesystem::path& now);

void log_take_over(const TakeOver& result);

// The app group's container as the data folder: the folder the platform
// names, created and proven writable by writing and removing an empty
// ".vantrel-access"; none when there is no such folder or it cannot be used.
std::optional<std::filesystem::path> shared_data_dir(const std::optional<std::filesystem::path>& container);

// The one-time copy of the earlier data folder into the container: only when
// the new folder holds no "vantrel-core.json" and the old one does. Every
// entry but "driver", "update" and "vantrel-app.lock" is copied (folders
// recursively); nothing is moved or deleted. Gives the source paths copied.
TakeOver take_over_server(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

// Copies a file, or a folder with everything in it, replacing files that exist.
support::Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace paths
