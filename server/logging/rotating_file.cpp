/*
 * Appends log bytes to one file and moves it aside once it has grown to a limit. write and
 * write_all take the mutex and go through write_locked, which opens the file when no descriptor is
 * held, writes once, adds to the count and rotates when the limit is reached. write_signal_safe
 * shares only the path with them, which stays as it was constructed, so it needs no lock.
 */
#include "server/logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace logging {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingFile::old_path(const std::filesystem::path& path) {
  auto old = path;
  old.replace_extension("old.log");
  return old;
}

std::uint64_t RotatingFile::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::expected<std::size_t, std::error_code> RotatingFile::write(std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  return write_locked(bytes);
}

std::expected<void, std::error_code> RotatingFile::write_all(std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    auto n = write_locked(bytes);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    // A write that takes no bytes would leave the span as it is and the loop would not end, so it
    // counts as an I/O error.
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(*n);
  }
  return {};
}

int RotatingFile::write_signal_safe(std::span<const std::byte> bytes) const {
  const char* path = path_.c_str();
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The folders are made on the first record; none may have been written yet.
    char folder[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length < sizeof folder) {
      std::memcpy(folder, path, length + 1);
      // Starts at 1 so that a leading slash is not cut to an empty name: /var/log/a.log tries
      // /var, then /var/log. The result of mkdir is not looked at, since an existing folder also
      // fails; the second open decides.
      for (std::size_t i = 1; i < length; ++i) {
        if (folder[i] != '/') continue;
        folder[i] = '\0';
        ::mkdir(folder, 0777);
        folder[i] = '/';
      }
    }
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return errno;
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

std::expected<std::size_t, std::error_code> RotatingFile::write_locked(
    std::span<const std::byte> bytes) {
  if (fd_ < 0) {
    auto parent = path_.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(ec);
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    fd_ = fd;
    // Counts what the file already holds, so the limit spans restarts of the process.
    written_ = static_cast<std::uint64_t>(st.st_size);
  }

  std::size_t chunk = bytes.size() < static_cast<std::size_t>(INT_MAX) ? bytes.size()
                                                                        : static_cast<std::size_t>(INT_MAX);
  ssize_t n = ::write(fd_, bytes.data(), chunk);
  if (n < 0) return std::unexpected(last_error());

  written_ += static_cast<std::uint64_t>(n);
  // The check comes after the write, so the limit does not split a record: with a limit of 100 and
  // 90 bytes written, 15 more give 105 and then rotate.
  if (written_ < limit_) return static_cast<std::size_t>(n);

  ::close(fd_);
  // Cleared before the rename, so the next write opens path_ again whether or not the rename
  // works.
  fd_ = -1;
  auto old = old_path(path_);
  ::unlink(old.c_str());
  if (::rename(path_.c_str(), old.c_str()) != 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

}  // namespace logging
