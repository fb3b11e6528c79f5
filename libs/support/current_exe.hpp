#pragma once
// The path of the running executable, as the operating system tells it.

#include <filesystem>

#include "support/error.hpp"

namespace support {

Result<std::filesystem::path> current_exe();

}  // namespace support
