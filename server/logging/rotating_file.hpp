#pragma once
// The byte sink of the log file. The file is opened on the first write, its size
// taken once with fstat and tracked in memory; after the write that reaches the
// limit the file is renamed to the same stem with the extension "old.log"
// (replacing an earlier one), and the next write starts a fresh file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>

namespace logging {

class RotatingFile {
 public:
  static constexpr std::uint64_t default_limit = 5 * 1024 * 1024;

  explicit RotatingFile(std::filesystem::path path, std::uint64_t limit = default_limit);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // One system call's worth: the count written, or the error.
  std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes);
  // The whole buffer under one hold of the lock, so records never interleave.
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes);
  // Appends the whole buffer through a descriptor of its own, without the lock,
  // the size count or rotation, creating missing folders first; only
  // async-signal-safe calls. The error number of a failure, else 0.
  int write_signal_safe(std::span<const std::byte> bytes) const;
  // Every write goes straight to the file.
  void flush() {}

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t written() const;

  // server.log -> server.old.log, a.b.log -> a.b.old.log, server -> server.old.log.
  static std::filesystem::path old_path(const std::filesystem::path& path);

 private:
  std::expected<std::size_t, std::error_code> write_locked(std::span<const std::byte> bytes);

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_;
  int fd_ = -1;
};

}  // namespace logging
