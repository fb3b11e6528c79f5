#pragma once
// Stored files read by job production and the provenance locator: an opener
// that gives a file's bytes through the job library's reader interface.

#include <filesystem>

#include "job-library/produce.hpp"

namespace programs {

// Opens `path` afresh on every call; the reader closes the file when it goes.
job_library::produce::OpenSource file_opener(std::filesystem::path path);

}  // namespace programs
