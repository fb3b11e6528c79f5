/*
 * Reads a file into a string until end of file, retrying calls interrupted by a signal and marking
 * a missing file apart from other failures.
 */
#include "support/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace support {

Expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  auto failure = [](int code) {
    return std::unexpected(ReadFailure{Error::from_errno(code), code == ENOENT});
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return failure(code);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace support
