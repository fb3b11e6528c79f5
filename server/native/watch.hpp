#pragma once
// The watch folder: a folder on the server's disk where a CAM program saves
// its G-code, browsed by the apps and opened to make jobs. Read-only for the
// server. Every path an app gives is confined to the folder, lexically and
// again after symbolic links are followed, so that neither ".." nor a link
// inside the folder leads anywhere else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/fwd.hpp"

namespace native::watch {

// An open regular file, read-only; closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  // The size from the open file's metadata.
  std::optional<std::uint64_t> size() const;
  // The whole content, read from the open file; none on a read error.
  std::optional<std::string> read_all() const;
  // Up to `size` bytes from `offset` (fewer only at the end of the file), or
  // the system's error text. Blocks.
  std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t size) const;

 private:
  int fd_ = -1;
};

struct OpenFailure {
  enum class Kind { no_folder, not_found, unreadable };
  Kind kind;

  // "No watch folder configured on the server", "File not found",
  // "Failed reading file"
  std::string_view text() const;
};

class WatchFolder {
 public:
  WatchFolder() = default;
  explicit WatchFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  // The folder to serve: the option (also when empty), else the configuration's
  // non-empty "watchDirectory", else base/Vantrel, created when missing. A
  // candidate that is not a directory serves nothing (logged).
  static WatchFolder resolve(const std::optional<std::string>& option, const json::Value* configuration,
                             const std::filesystem::path& base);
  // The path inside `folder` that `relative` names: leading "/" and "\" are
  // dropped, "." skipped, ".." steps back but never out (a ".." at the folder
  // ends the walk there). None when the result is not inside the folder.
  static std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, std::string_view relative);

  bool configured() const { return folder_.has_value(); }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

  // {"configured", "files", "path"}; never fails, unreadable entries are left
  // out.
  json::Value files(std::string_view relative) const;
  std::expected<OpenFile, OpenFailure> open(std::string_view relative) const;

 private:
  // `inside`, then the same check on the path with its links followed.
  std::optional<std::filesystem::path> confined(std::string_view relative) const;

  std::optional<std::filesystem::path> folder_;
};

}  // namespace native::watch
