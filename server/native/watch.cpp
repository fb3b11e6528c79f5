/*
 * Gives access to the files of one folder through relative paths supplied by callers.
 * WatchFolder::resolve picks the folder at the start; after that, files lists a directory and open
 * hands out a descriptor wrapped in an OpenFile. Both send the path through confined, which first
 * settles the dots as text and then follows the links on disk, and gives nothing when the result
 * lies outside the folder. With no folder, listings come back empty and opens fail with their own
 * kind.
 */
#include "server/native/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/timefmt.hpp"
#include "support/utf8.hpp"

namespace native::watch {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchLog = "vantrel_core::native::watch";

// Milliseconds since the Unix epoch. A field stays empty when the system does not report that
// time, and the listing then shows null.
struct Times {
  std::optional<std::int64_t> atime, birth, mtime;
};

struct Meta {
  std::uint64_t size = 0;
  mode_t mode = 0;
  Times times;
};

// Whole milliseconds of a time, none before the Unix epoch.
std::optional<std::int64_t> millis(std::int64_t sec, std::int64_t nsec) {
  // The nanoseconds are cut, not rounded: 12 s and 345,678,900 ns give 12345.
  if (sec < 0) return std::nullopt;
  return sec * 1000 + nsec / 1'000'000;
}

// The metadata of a path, following links.
std::optional<Meta> look_up(const fs::path& path) {
  Meta m;
#if defined(__linux__)
  // Plain stat has no birth time on Linux, hence statx.
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  m.size = sx.stx_size;
  m.mode = sx.stx_mode;
  // The mask tells which fields the file system filled in. Without the test, an unreported time
  // would read as 0 and be listed as 1970.
  if (sx.stx_mask & STATX_ATIME) m.times.atime = millis(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  if (sx.stx_mask & STATX_MTIME) m.times.mtime = millis(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if (sx.stx_mask & STATX_BTIME) m.times.birth = millis(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mode = st.st_mode;
#if defined(__APPLE__)
  m.times.atime = millis(st.st_atimespec.tv_sec, st.st_atimespec.tv_nsec);
  m.times.mtime = millis(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
  m.times.birth = millis(st.st_birthtimespec.tv_sec, st.st_birthtimespec.tv_nsec);
#else
  // There is no birth time in this branch, so it stays empty.
  m.times.atime = millis(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  m.times.mtime = millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
#endif
  return m;
}

json::Value time_json(const std::optional<std::int64_t>& ms) {
  if (!ms) return nullptr;
  return timefmt::iso(*ms);
}

// True when `path` is `folder` or lies below it, component by component.
bool within(const fs::path& folder, const fs::path& path) {
  // Comparing whole components keeps /srv/ab from counting as inside /srv/a, which a string prefix
  // test would allow.
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// ENOTDIR means that a parent in the path is a plain file, which to a caller is the same as a
// missing file.
bool not_found_errno(int e) { return e == ENOENT || e == ENOTDIR; }

}  // namespace

// The descriptor already held is closed before the new one is taken, and the source is left at -1,
// so each descriptor has one owner to close it. The self-assignment test keeps an object from
// closing its own.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> OpenFile::size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads up to the size found at the start, so bytes appended later are left out. pread takes an
// explicit offset, so the shared file position is neither used nor moved and repeated calls start
// from the beginning.
std::optional<std::string> OpenFile::read_all() const {
  auto size = this->size();
  if (!size) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(*size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes left at the end when fewer bytes came than the size promised.
  out.resize(got);
  return out;
}

// Reaching the end is no error: offset 8 and size 4 on a 10-byte file give 2 bytes, and an offset
// past the end gives an empty string. Only a failed read returns the system's message.
std::expected<std::string, std::string> OpenFile::read_at(std::uint64_t offset, std::size_t size) const {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string_view OpenFailure::text() const {
  switch (kind) {
    case Kind::no_folder: return "No watch folder configured on the server";
    case Kind::not_found: return "File not found";
    case Kind::unreadable: return "Failed reading file";
  }
  return "Failed reading file";
}

// The option wins over the configuration, and the default under base comes last. The first one
// present is final: if it is no directory, the next is not tried. An empty configured string
// counts as absent.
WatchFolder WatchFolder::resolve(const std::optional<std::string>& option, const json::Value* configuration,
                                 const fs::path& base) {
  fs::path candidate;
  bool is_default = false;
  if (option) {
    candidate = *option;
  } else if (configuration && configuration->is_object() && configuration->contains("watchDirectory") &&
             configuration->at("watchDirectory").is_string() &&
             !configuration->at("watchDirectory").get_ref<const std::string&>().empty()) {
    candidate = configuration->at("watchDirectory").get<std::string>();
  } else {
    candidate = base / "Vantrel";
    is_default = true;
  }
  // Only the default folder is created; one that was named explicitly must already exist.
  if (is_default) {
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (ec) {
      LOG_ERROR(kWatchLog, "could not create the watch folder {}: {}", candidate.string(), ec.message());
      return WatchFolder();
    }
  }
  struct stat st{};
  if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    LOG_INFO(kWatchLog, "serving G-code files from {}", candidate.string());
    return WatchFolder(candidate);
  }
  LOG_ERROR(kWatchLog, "the watch folder {} does not exist", candidate.string());
  return WatchFolder();
}

// Works on the text alone, without touching the disk. "/a/./b/../c.nc" keeps a, pushes b and pops
// it again, then adds c.nc, giving a/c.nc under the folder. An empty path gives the folder itself.
std::optional<fs::path> WatchFolder::inside(const fs::path& folder, std::string_view relative) {
  std::size_t at = 0;
  while (at < relative.size() && (relative[at] == '/' || relative[at] == '\\')) ++at;
  std::vector<std::string_view> parts;
  while (at <= relative.size()) {
    std::size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For "a/../../b" the second ".." finds nothing to pop, so the result is the folder and b is
      // dropped.
      if (parts.empty()) break;  // back at the folder: the rest is ignored
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = folder;
  for (auto part : parts) out /= fs::path(std::string(part));
  if (!within(folder, out)) return std::nullopt;
  return out;
}

std::optional<fs::path> WatchFolder::confined(std::string_view relative) const {
  // System calls end a path at the first NUL, so the name checked and the name opened could
  // differ.
  if (!folder_ || relative.find('\0') != std::string_view::npos) return std::nullopt;
  auto lexical = inside(*folder_, relative);
  if (!lexical) return std::nullopt;
  // Follow the links: the place the path really leads to must be inside the
  // folder's own real place.
  std::error_code ec;
  const fs::path root = fs::canonical(*folder_, ec);
  if (ec) return std::nullopt;
  // The weak form accepts a tail that does not exist, so a missing file gets through here and is
  // reported by the open itself.
  const fs::path real = fs::weakly_canonical(*lexical, ec);
  if (ec || !within(root, real)) return std::nullopt;
  return real;
}

// A path that is refused or cannot be read gives an empty list, not an error. Size, type and times
// are those of a link's target, because look_up follows links.
json::Value WatchFolder::files(std::string_view relative) const {
  json::Value list = json::Value::array();
  std::vector<std::pair<std::string, json::Value>> entries;
  if (auto dir = confined(relative)) {
    std::error_code ec;
    const fs::path root = fs::canonical(*folder_, ec);
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string raw = it->path().filename().string();
      if (raw.empty() || raw.front() == '.') continue;
      auto meta = look_up(it->path());
      if (!meta) continue;  // a broken link, or gone meanwhile
      // A link that leads out of the folder is not offered: it could not be
      // opened either.
      std::error_code lec;
      if (it->is_symlink(lec)) {
        const fs::path target = fs::canonical(it->path(), lec);
        if (lec || !within(root, target)) continue;
      }
      json::Value e = json::Value::object();
      std::string name = support::lossy_utf8(raw);
      e["atime"] = time_json(meta->times.atime);
      // This key carries the birth time, not the inode change time that stat calls ctime.
      e["ctime"] = time_json(meta->times.birth);
      e["mtime"] = time_json(meta->times.mtime);
      e["name"] = name;
      e["size"] = meta->size;
      // Anything other than a regular file or a directory, such as a FIFO, gets an empty type.
      e["type"] = S_ISREG(meta->mode) ? "f" : S_ISDIR(meta->mode) ? "d" : "";
      entries.emplace_back(std::move(name), std::move(e));
    }
  }
  // Directory order is unspecified, so the entries are sorted by the bytes of their names: "B.nc"
  // comes before "a.nc".
  std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, e] : entries) list.push_back(std::move(e));
  json::Value out = json::Value::object();
  out["configured"] = configured();
  out["files"] = std::move(list);
  out["path"] = std::string(relative);
  return out;
}

std::expected<OpenFile, OpenFailure> WatchFolder::open(std::string_view relative) const {
  if (!folder_) return std::unexpected(OpenFailure{OpenFailure::Kind::no_folder});
  auto path = confined(relative);
  // A path that leads outside gets the same answer as a missing file.
  if (!path) return std::unexpected(OpenFailure{OpenFailure::Kind::not_found});
  // Non-blocking, so that a FIFO in the folder cannot hold the open.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(OpenFailure{not_found_errno(e) ? OpenFailure::Kind::not_found
                                                          : OpenFailure::Kind::unreadable});
  }
  // From here on the descriptor has an owner, so the early returns below close it.
  OpenFile file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return std::unexpected(OpenFailure{not_found_errno(e) ? OpenFailure::Kind::not_found
                                                          : OpenFailure::Kind::unreadable});
  }
  // A directory can be opened read-only too, so the type is checked on the descriptor, which
  // describes the very file that was opened.
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::not_found});
  return file;
}

}  // namespace native::watch
