/*
 * Takes an exclusive flock on the lock file without waiting, and reads or writes the text that
 * names the holder. acquire opens the file, tries the lock, and either returns Busy with what
 * holder_of makes of the text, or rewrites the text and returns Acquired, whose open descriptor
 * keeps the lock until it is closed.
 */
#include "server/server_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace server_lock {

namespace lock_detail {

std::string read_all(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};  // a read error counts as an empty text
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace lock_detail

Acquired& Acquired::operator=(Acquired&& other) noexcept {
  if (this != &other) {
    // The lock held so far ends here; without this close its descriptor would leak and stay
    // locked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Acquired::~Acquired() {
  if (fd_ >= 0) ::close(fd_);
}

Holder holder_of(std::string_view text) {
  while (!text.empty() && lock_detail::is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && lock_detail::is_space(text.back())) text.remove_suffix(1);
  // The whole trimmed text must match, case included: a trailing newline is ignored, but
  // "mac-app2" is Other.
  if (text == "server-app") return Holder::ServerApp;
  if (text == "mac-app") return Holder::MacApp;
  return Holder::Other;
}

support::Result<Outcome> acquire(const std::filesystem::path& folder, bool as_client_app) {
  const auto path = folder / kLockFile;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context("cannot open " + path.string()));
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved before the read and close below, which may change errno.
    const int code = errno;
    if (code == EWOULDBLOCK) {
      const Holder holder = holder_of(lock_detail::read_all(fd));
      ::close(fd);
      return Outcome{Busy{holder}};
    }
    ::close(fd);
    return support::fail(support::Error::from_errno(code).context("cannot lock " + path.string()));
  }
  // From here held owns fd, so each failed return below closes it and drops the lock.
  Acquired held(fd);
  auto failed = [&](const char* what) {
    return support::fail(support::Error::from_errno(errno).context(std::string(what) + " " + path.string()));
  };
  int r = 0;
  do {
    // Emptied only once the lock is ours, so a refused attempt leaves the holder's text whole.
    r = ::ftruncate(fd, 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return failed("cannot empty");
  if (::lseek(fd, 0, SEEK_SET) < 0) return failed("cannot write");
  const std::string text = as_client_app ? "mac-app" : "server-app";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("cannot write");
    done += static_cast<std::size_t>(n);
  }
  return Outcome{std::move(held)};
}

}  // namespace server_lock
