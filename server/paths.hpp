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

}  // namespace paths
