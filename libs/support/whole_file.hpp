#pragma once
// Reading a file whole, with every failure as an error value: no permission,
// a folder in the file's place or a failing disk give the system's own error,
// never an exception and never a short text that looks like the content.

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace support {

// The file's bytes. A missing file is an error like any other (ENOENT); the
// caller that treats it apart can test `missing`.
struct ReadFailure {
  Error error;
  bool missing = false;  // the file does not exist
};
Expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

}  // namespace support
