/*
 * Turns a path into a callable that opens the file and returns a reader owning the descriptor.
 * Nothing is opened until the callable runs, so a missing file shows up there as an error, not in
 * file_opener().
 */
#include "server/programs/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace programs {

namespace {

class OwnedFile final : public job_library::produce::ByteReader {
 public:
  explicit OwnedFile(int fd) : fd_(fd) {}
  ~OwnedFile() override { ::close(fd_); }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  // Returns 0 at the end of the file and also for an empty span, so a caller must offer room for
  // at least one byte to tell them apart.
  support::Result<std::size_t> read(std::span<char> into) override {
    for (;;) {
      ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

job_library::produce::OpenSource file_opener(std::filesystem::path path) {
  return [path = std::move(path)]() -> support::Result<std::unique_ptr<job_library::produce::ByteReader>> {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return support::fail(support::Error::from_errno(errno));
    return std::unique_ptr<job_library::produce::ByteReader>(std::make_unique<OwnedFile>(fd));
  };
}

}  // namespace programs
