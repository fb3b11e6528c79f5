#include "support/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace state {

namespace {

namespace fs = std::filesystem;

support::Error os_error(int code) { return support::Error::from_errno(code); }

std::atomic<FolderSyncWarning> folder_sync_warning{nullptr};
std::atomic<int> folder_sync_fault{0};

int sync_folder_fd(int fd) {
  if (const int fault = folder_sync_fault.load(); fault != 0) {
    errno = fault;
    return -1;
  }
  return ::fsync(fd);
}

// The full synchronisation of a file's content: on macOS F_FULLFSYNC also
// empties the drive's cache; a file system without it falls back to fsync.
int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno == EINTR) return -1;
#endif
  return ::fsync(fd);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // an error of the close changes nothing for the caller
    fd_ = -1;
  }

 private:
  int fd_;
};

// Creates the temporary afresh. O_EXCL with O_NOFOLLOW never opens an existing
// file or follows a link, so a planted file another user holds open, or a link
// to somewhere else, never receives the content. A leftover of an interrupted
// write is removed (unlink removes a link itself, not its target) and creation
// is tried again.
support::Result<int> create_private(const fs::path& tmp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return support::fail(os_error(errno));
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return support::fail(os_error(errno));
  }
  return support::fail(os_error(EEXIST));
}

support::Result<> write_all(int fd, std::string_view bytes) {
  constexpr std::size_t max_chunk = INT_MAX;  // 2^31 - 1
  while (!bytes.empty()) {
    const std::size_t chunk = bytes.size() < max_chunk ? bytes.size() : max_chunk;
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(os_error(errno));
    }
    if (n == 0) return support::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

support::Result<> sync_folder(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return support::fail(os_error(errno));
  Fd dir(fd);
  while (sync_folder_fd(dir.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot synchronise a folder at all; the rename stands.
    if (errno == EINVAL || errno == ENOTSUP) return {};
    return support::fail(os_error(errno));
  }
  return {};
}

}  // namespace

support::Result<> write_private_atomically(const fs::path& path, std::string_view bytes) {
  if (path.native().find('\0') != std::string::npos)
    return support::fail("file name contained an unexpected NUL byte");
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return support::fail(support::Error::from(ec));
  }
  // A name of this write alone: two processes (the server and its update
  // helper) may replace one file at the same time, and must never write
  // into, or rename, each other's temporary.
  static std::atomic<std::uint64_t> writes{0};
  fs::path tmp = path;
  tmp += fmt::format(".{}-{}.tmp", static_cast<long>(::getpid()), writes.fetch_add(1, std::memory_order_relaxed));

  auto fd = create_private(tmp);
  if (!fd) return support::fail(std::move(fd.error()));
  Fd file(*fd);
  // From here on a failure removes the temporary, which holds the whole
  // content: nothing is left beside the target but the target itself.
  auto discard = [&](support::Error e) -> support::Result<> {
    file.close();
    ::unlink(tmp.c_str());
    return support::fail(std::move(e));
  };
  // The creation mask may have taken bits away; the owner must read and write.
  if (::fchmod(file.get(), 0600) != 0) return discard(os_error(errno));
  if (auto w = write_all(file.get(), bytes); !w) return discard(std::move(w.error()));
  while (full_sync(file.get()) != 0) {
    if (errno == EINTR) continue;
    return discard(os_error(errno));
  }
  file.close();
  while (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EINTR) continue;
    return discard(os_error(errno));
  }
  // What an interrupted write of an earlier build (one shared name) left.
  {
    fs::path legacy = path;
    legacy += ".tmp";
    ::unlink(legacy.c_str());
  }
  // The new content is in place whatever the folder's synchronisation says:
  // reporting a failure now would have callers retry a change that is made,
  // or give up on one that stands.
  if (auto synced = sync_folder(folder); !synced) {
    if (auto warn = folder_sync_warning.load()) warn(folder, synced.error());
  }
  return {};
}

void set_folder_sync_warning(FolderSyncWarning warning) { folder_sync_warning.store(warning); }

namespace testing {
void fail_folder_sync(int error) { folder_sync_fault.store(error); }
}  // namespace testing

}  // namespace state
