#pragma once
// What both programs do first, before any thread starts, and how they write
// their last words to a standard stream.

#include <string>

namespace process_start {

// A write to a closed connection must fail with an error rather than end the
// process, and a standard stream that was closed must not be reused by the
// first file the server opens.
void prepare();

// Writes all of `text` to `fd`, stopping quietly at the first failed write.
void write_all(int fd, const std::string& text);

}  // namespace process_start
