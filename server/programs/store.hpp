#pragma once
// The content-addressed program store: every G-code program the server works
// with lies in one folder under the SHA-256 of its bytes. A program stays on
// disk while a `Pin` holds it or the history keeps it; the last unpin of an
// unkept program deletes its files at once, and what nothing claims after a
// restart goes in the start-up sweep.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "cnc-controller/program.hpp"
#include "support/error.hpp"

namespace programs {

inline constexpr std::uint64_t program_limit = 268'435'456;   // 256 MiB
inline constexpr std::uint64_t product_limit = 1'073'741'824;  // 1 GiB

// The file operations through which the store writes, syncs and renames. Tests
// put a failing one in place to act out a full or broken disk.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // One write(2): the bytes written, or -1 with errno set.
  virtual long write(int fd, const char* data, std::size_t size);
  // Flushes the file to stable storage: 0, or -1 with errno set.
  virtual int sync(int fd);
  // Pushes what was written so far on its way to the disk, ahead of the
  // closing sync, which then has that much less to wait for: 0, or -1 with
  // errno set.
  virtual int write_back(int fd);
  // rename(2): 0, or -1 with errno set.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

// Why storing a program failed; `text` is the sentence shown to apps.
struct StoreError {
  enum class Kind : std::uint8_t { Empty, TooLarge, Changed, Io };
  Kind kind = Kind::Io;
  std::uint64_t limit = 0;  // TooLarge
  std::string expected;     // Changed
  std::string actual;       // Changed
  support::Error io;        // Io

  static StoreError empty() { return {Kind::Empty}; }
  static StoreError too_large(std::uint64_t limit) { return {Kind::TooLarge, limit}; }
  static StoreError changed(std::string expected, std::string actual) {
    return {Kind::Changed, 0, std::move(expected), std::move(actual)};
  }
  static StoreError io_error(support::Error e) { return {Kind::Io, 0, {}, {}, std::move(e)}; }

  std::string text() const;
};

// A text that names a stored program: 64 characters 0-9 or a-f.
bool is_hash(std::string_view text);

// The line count of a program: CR and LF end lines, CR LF ends one, and a
// last line without an ending counts.
class LineCounter {
 public:
  void add(std::string_view bytes);
  std::uint64_t lines() const { return ends_ + (pending_ ? 1 : 0); }

 private:
  std::uint64_t ends_ = 0;
  bool after_cr_ = false;
  bool pending_ = false;
};

class ProgramStore;

// One held stored program. While it lives the program's files stay on disk;
// share it through `PinRef` so that several holders let go as one.
class Pin final : public cnc_controller::program::ProgramSource {
 public:
  Pin(std::shared_ptr<ProgramStore> store, std::string hash, std::uint64_t size, std::uint64_t lines)
      : store_(std::move(store)), hash_(std::move(hash)), size_(size), lines_(lines) {}
  ~Pin() override;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  const std::string& hash() const { return hash_; }
  std::uint64_t size() const override { return size_; }
  std::uint64_t lines() const { return lines_; }
  const std::shared_ptr<ProgramStore>& store() const { return store_; }
  std::filesystem::path path() const;

  support::Result<std::unique_ptr<cnc_controller::program::ByteStream>> open() const override;

 private:
  friend class ProgramStore;
  std::shared_ptr<ProgramStore> store_;
  std::string hash_;
  std::uint64_t size_;
  std::uint64_t lines_;
};

using PinRef = std::shared_ptr<const Pin>;

// A shared pin with the path of its G-code file.
class StoredProgram {
 public:
  explicit StoredProgram(PinRef pin) : pin_(std::move(pin)) {}
  const PinRef& pin() const { return pin_; }
  std::filesystem::path path() const { return pin_->path(); }

 private:
  PinRef pin_;
};

// Keeps a stored program on disk as a pin does, without reading it: what a
// caller that must not wait for the program's bytes holds until the program
// is pinned elsewhere.
class Hold {
 public:
  const std::string& hash() const { return pin_->hash(); }

 private:
  friend class ProgramStore;
  explicit Hold(PinRef pin) : pin_(std::move(pin)) {}
  PinRef pin_;
};

// Follows an upload's bytes onto the disk, for a reader that works on them as
// they arrive. Called on the storing thread.
class UploadWatch {
 public:
  virtual ~UploadWatch() = default;
  // The temporary file the bytes go to exists now (it is renamed or deleted
  // once the store is over).
  virtual void created(const std::filesystem::path& file) = 0;
  // The first `total` bytes are in the file.
  virtual void written(std::uint64_t total) = 0;
};

// What a store operation reads its bytes from: fills the span, 0 at the end.
using ByteSource = std::function<support::Result<std::size_t>(std::span<char>)>;

// The writer a store operation passes the program's bytes through: it tests
// the limit before writing, hashes and counts lines in the same pass.
class Hashing {
 public:
  ~Hashing();
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  // Fails with the over-limit flag set when the total would pass the limit.
  support::Result<> write(std::string_view bytes);
  bool over_limit() const { return over_limit_; }
  std::uint64_t total() const { return total_; }

 private:
  friend class ProgramStore;
  Hashing(int fd, std::uint64_t limit, FileOps& ops, UploadWatch* watch = nullptr);
  support::Result<> drain();
  support::Result<> finish();  // flush and full sync
  std::string digest_hex();

  // While a large program is written, a thread of its own pushes every
  // `write_back_every` bytes on their way to the disk, so that the closing
  // sync waits for the last of them only, not for the whole program.
  static constexpr std::uint64_t write_back_every = 16u << 20;
  struct WriteBack;
  void ask_write_back();
  // Ends the thread; the error of a write-back that failed, else 0.
  int end_write_back();

  int fd_;
  FileOps& ops_;
  std::unique_ptr<WriteBack> write_back_;
  std::uint64_t asked_ = 0;  // bytes written when a write-back was last asked for
  void* sha_;  // EVP_MD_CTX
  std::string buffer_;
  LineCounter counter_;
  std::uint64_t total_ = 0;
  std::uint64_t limit_;
  bool over_limit_ = false;
  UploadWatch* watch_;
  std::uint64_t written_ = 0;
};

// The runs temporary, created on the first write behind an 8 KiB buffer.
class Lazy {
 public:
  ~Lazy();
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;
  support::Result<> write(std::string_view bytes);
  support::Result<> flush();
  bool created() const { return fd_ >= 0; }

 private:
  friend class ProgramStore;
  Lazy(std::filesystem::path path, FileOps& ops) : path_(std::move(path)), ops_(ops) {}
  support::Result<> drain();
  support::Result<> finish();  // flush, full sync, close

  std::filesystem::path path_;
  FileOps& ops_;
  int fd_ = -1;
  std::string buffer_;
};

// How a store operation fills the temporaries: writes the program to the
// `Hashing` writer and, optionally, a runs file to the `Lazy` one.
using Producer = std::function<support::Result<>(Hashing&, Lazy&)>;

class ProgramStore : public std::enable_shared_from_this<ProgramStore> {
 public:
  // Creates "<data>/programs"; a failure is logged and retried by each store.
  static std::shared_ptr<ProgramStore> open(const std::filesystem::path& data,
                                            std::shared_ptr<FileOps> ops = nullptr);

  // Moves the ".gcode" files of an earlier layout's folder in.
  void take_over(const std::filesystem::path& old_folder);
  // The start-up sweep: temporaries and, unless `programs` is false,
  // programs nothing holds.
  void collect(bool programs = true);

  std::expected<PinRef, StoreError> store_text(std::string_view text);
  std::expected<PinRef, StoreError> store_file(int fd);
  // The declared hash is compared ignoring ASCII case; `watch` is told of
  // the bytes as they reach the disk.
  std::expected<PinRef, StoreError> store_upload(const ByteSource& body, std::string_view declared,
                                                 UploadWatch* watch = nullptr);
  // The one store procedure; `produce` replaces the copy of a source.
  std::expected<PinRef, StoreError> store(const Producer& produce, std::uint64_t limit,
                                          std::optional<std::string_view> expected, UploadWatch* watch = nullptr);

  // None for a malformed hash or a program not on disk.
  support::Result<std::optional<PinRef>> pin(std::string_view hash);
  // The same without reading the program: no line count.
  support::Result<std::optional<Hold>> hold(std::string_view hash);
  void keep(std::string_view hash);
  void release(std::string_view hash);
  bool is_kept(std::string_view hash);
  std::uint64_t size_of(std::string_view hash) const;
  // The live pin count of a hash (0 when none).
  std::uint64_t pins_of(std::string_view hash);
  // The server stops: from here on the last unpin of a program leaves its
  // files on disk, for the next start to take up what it needs; its sweep
  // removes what nobody claims then.
  void stop();

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view hash) const;
  std::filesystem::path runs_path(std::string_view hash) const;

  explicit ProgramStore(std::filesystem::path dir, std::shared_ptr<FileOps> ops)
      : dir_(std::move(dir)), ops_(std::move(ops)) {}

 private:
  friend class Pin;
  void unpin(const std::string& hash);
  void remove(const std::string& hash);  // under the lock
  bool held(const std::string& hash) const { return kept_.contains(hash) || pins_.contains(hash); }

  std::filesystem::path dir_;
  std::shared_ptr<FileOps> ops_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> pins_;
  std::set<std::string, std::less<>> kept_;
  bool stopping_ = false;
};

}  // namespace programs
