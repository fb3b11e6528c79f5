/*
 * Stores programs under the SHA-256 of their bytes and tracks who still needs them. Text, files
 * and uploads share one path, store(): a producer feeds Hashing, which limits, hashes, counts
 * lines and writes a temporary; that file is synced, compared with a declared hash if there is
 * one, and renamed to its final name. Claims are a count per hash in pins_ and the set kept_,
 * guarded by mutex_, which store() also holds to rename and unpin() to delete. Claims live in
 * memory, so after a restart they must be made again before collect() sweeps the folder.
 */
#include "server/programs/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/logging/logging.hpp"

namespace programs {

namespace fs = std::filesystem;
using logging::Level;

namespace {

constexpr std::size_t piece_size = 64 * 1024;
constexpr std::size_t runs_buffer = 8 * 1024;

logging::Target& log() { return logging::target("programs"); }

support::Error os_error(int code) { return support::Error::from_errno(code); }

// The high half of a byte comes first, so 0xa7 gives "a7". Lower case matters: is_hash() refuses
// capitals, and the digest's text becomes a file name.
std::string hex_text(const unsigned char* bytes, unsigned int size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// A version-4 UUID from the system's random source, lower-case and hyphenated.
support::Result<std::string> uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return support::fail("the system's random source failed");
  // The top four bits of byte 6 become the version and the top two bits of byte 8 the variant:
  // 0xff turns into 0x4f in the first and into 0xbf in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// A write may take less than it was offered: if 40000 of 65536 bytes go through, the next round
// offers the remaining 25536.
support::Result<> write_fully(FileOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(os_error(errno));
    }
    // A write that takes nothing yet reports no error would otherwise keep this loop going for
    // ever.
    if (n == 0) return support::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes the descriptor whether or not the sync worked and sets the caller's `fd` to -1, so that a
// destructor does not close a number that may belong to another file by then. The sync's error is
// reported before one from close().
support::Result<> sync_and_close(FileOps& ops, int& fd) {
  int rc;
  do {
    rc = ops.sync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved at once, because close() may overwrite errno.
  int code = rc != 0 ? errno : 0;
  int closed = ::close(fd);
  int close_code = closed != 0 ? errno : 0;
  fd = -1;
  if (code != 0) return support::fail(os_error(code));
  if (closed != 0 && close_code != EINTR) return support::fail(os_error(close_code));
  return {};
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool valid_utf8_name(const fs::directory_entry& e, std::string& out) {
  out = e.path().filename().string();
  // Names are byte strings on POSIX; refuse those that are not UTF-8.
  std::size_t i = 0;
  while (i < out.size()) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // The lead byte tells the length of its sequence: 0xC3 shifted right by 5 is 6, so two bytes.
    // A stray continuation byte such as 0xA9 matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The second test keeps the loop below inside the string when a name ends in the middle of a
    // sequence.
    if (n == 0 || i + n > out.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(out[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

long FileOps::write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

int FileOps::sync(int fd) {
#ifdef F_FULLFSYNC
  // This also empties the drive's own cache. Where the file system refuses it, the plain fsync()
  // below takes its place.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // The caller repeats an interrupted call; falling through here would settle for the weaker
  // fsync().
  if (errno == EINTR) return -1;
#endif
  return ::fsync(fd);
}

int FileOps::write_back(int fd) {
#ifdef __APPLE__
  // Without F_FULLFSYNC: the bytes go to the drive, whose cache the closing
  // sync then empties.
  return ::fsync(fd);
#else
  // Leaves out metadata that reading the data back does not need, such as timestamps; the closing
  // sync covers the rest.
  return ::fdatasync(fd);
#endif
}

// Replaces a file already at `to`, so storing the same program twice ends with one file.
int FileOps::rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }

std::string StoreError::text() const {
  switch (kind) {
    case Kind::Empty: return "Empty G-code";
    // The limit is given in whole units of 1048576 bytes: 268435456 comes out as 256.
    case Kind::TooLarge: return "The program is larger than " + std::to_string(limit / 1'048'576) + " MB";
    case Kind::Changed: return "The program arrived changed: its sha256 is " + actual + ", not " + expected;
    case Kind::Io: return "Cannot store the program: " + io.chain();
  }
  return {};
}

// Also stands between a caller's text and a path built from it: 64 of these characters can hold
// neither a slash nor a dot.
bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The result does not depend on how the bytes are cut into calls. For "a\r" and then "\nb", the
// first call counts one ending and sets after_cr_, the second does not count its LF, and the open
// "b" sets pending_, so lines() gives 2.
void LineCounter::add(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // A CR ends a line, and so does an LF unless a CR came right before it. The
  // branch-free form over blocks of at most 255 bytes lets the compiler count
  // many bytes at a time: this runs over every byte stored or pinned.
  std::uint64_t ends = (p[0] == '\r') | ((p[0] == '\n') & !after_cr_);
  for (std::size_t at = 1; at < n;) {
    const std::size_t stop = std::min(n, at + 255);
    // A byte of input adds at most 1, so a block of 255 line endings just fits this counter; a
    // longer block could wrap it to 0.
    unsigned char block = 0;
    for (std::size_t i = at; i < stop; ++i)
      block = static_cast<unsigned char>(block + ((p[i] == '\r') | ((p[i] == '\n') & (p[i - 1] != '\r'))));
    ends += block;
    at = stop;
  }
  ends_ += ends;
  after_cr_ = p[n - 1] == '\r';
  pending_ = p[n - 1] != '\r' && p[n - 1] != '\n';
}

// ---- Pin ----

Pin::~Pin() {
  // store_ is null when pin() failed and has already taken its count back.
  if (store_) store_->unpin(hash_);
}

fs::path Pin::path() const { return store_->path(hash_); }

support::Result<std::unique_ptr<cnc_controller::program::ByteStream>> Pin::open() const {
  cnc_controller::program::FileSource source(path());
  return source.open();
}

// ---- Hashing and Lazy ----

struct Hashing::WriteBack {
  // Guards the two counts, `stop` and `error`, which the storing thread and the write-back thread
  // share.
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t asked = 0;  // write-backs asked for
  std::uint64_t made = 0;   // write-backs made
  bool stop = false;
  int error = 0;
  std::thread thread;
};

// The thread starts at the first request, so a program under 16 MiB never needs one.
void Hashing::ask_write_back() {
  if (!write_back_) {
    auto made = std::make_unique<WriteBack>();
    // The plain pointer stays good when `made` moves into write_back_, since the object itself
    // does not move. The descriptor is copied, so it must stay open until the thread is joined.
    auto push = [w = made.get(), &ops = ops_, fd = fd_] {
      std::unique_lock lock(w->mutex);
      for (;;) {
        w->wake.wait(lock, [&] { return w->stop || w->asked > w->made; });
        // Requests still open are dropped: finish() syncs the whole file next, and the destructor
        // gives the file up.
        if (w->stop) return;
        // Read before the lock is let go, so one pass answers all requests made up to here. If
        // `asked` grows from 1 to 3 during a pass, `made` becomes 1 and a single further pass
        // brings it to 3.
        const std::uint64_t asked = w->asked;
        lock.unlock();
        int rc;
        do {
          rc = ops.write_back(fd);
        } while (rc != 0 && errno == EINTR);
        const int code = rc != 0 ? errno : 0;
        lock.lock();
        // A failed write-back may be the only one told of a lost write:
        // the store fails with it, whatever the closing sync says.
        if (code != 0 && w->error == 0) w->error = code;
        w->made = asked;
      }
    };
    // If starting the thread throws, write_back_ stays empty: end_write_back() then has nothing to
    // join, and the next 16 MiB tries again.
    try {
      made->thread = std::thread(std::move(push));
    } catch (const std::system_error&) {
      // No thread to spare: the closing sync does all of it.
      return;
    }
    write_back_ = std::move(made);
  }
  std::lock_guard lock(write_back_->mutex);
  ++write_back_->asked;
  write_back_->wake.notify_one();
}

// Must run before the descriptor is closed, or the thread could sync a closed or reused one. A
// second call finds write_back_ empty and returns 0.
int Hashing::end_write_back() {
  if (!write_back_) return 0;
  {
    std::lock_guard lock(write_back_->mutex);
    write_back_->stop = true;
    write_back_->wake.notify_one();
  }
  write_back_->thread.join();
  const int error = write_back_->error;
  write_back_.reset();
  return error;
}

// Takes over `fd`, which finish() or the destructor closes. `ops` and `watch` are only referred to
// and must outlive the writer.
Hashing::Hashing(int fd, std::uint64_t limit, FileOps& ops, UploadWatch* watch)
    : fd_(fd), ops_(ops), limit_(limit), watch_(watch) {
  auto* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  sha_ = ctx;
  buffer_.reserve(piece_size);
}

Hashing::~Hashing() {
  end_write_back();
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
  if (fd_ >= 0) ::close(fd_);
}

support::Result<> Hashing::write(std::string_view bytes) {
  // The total counts refused bytes too, so once over the limit every later write fails as well. A
  // program of exactly `limit` bytes passes; one byte more does not.
  total_ += bytes.size();
  if (total_ > limit_) {
    over_limit_ = true;
    return support::fail(StoreError::too_large(limit_).text());
  }
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), bytes.data(), bytes.size());
  counter_.add(bytes);
  // Cuts the input into pieces of exactly 64 KiB whatever the caller's sizes: with 60000 bytes
  // buffered, a write of 10000 fills the last 5536, drains, and leaves 4464 in the buffer.
  while (!bytes.empty()) {
    std::size_t room = piece_size - buffer_.size();
    std::size_t n = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() == piece_size)
      if (auto r = drain(); !r) return r;
  }
  return {};
}

support::Result<> Hashing::drain() {
  auto r = write_fully(ops_, fd_, buffer_);
  written_ += buffer_.size();
  buffer_.clear();
  // Told after the write succeeded, so a reader of the file finds that many bytes there. When the
  // size is a multiple of 64 KiB, finish() drains an empty buffer and reports the same total
  // again.
  if (r && watch_) watch_->written(written_);
  if (r && written_ - asked_ >= write_back_every) {
    asked_ = written_;
    ask_write_back();
  }
  return r;
}

// The order matters: the last bytes are written, the thread is joined, and then the file is synced
// and closed. A write-back error fails the store even if the closing sync would succeed.
support::Result<> Hashing::finish() {
  if (auto r = drain(); !r) return r;
  if (const int error = end_write_back(); error != 0) {
    ::close(fd_);
    fd_ = -1;
    return support::fail(os_error(error));
  }
  return sync_and_close(ops_, fd_);
}

// Ends the hash computation, so call it once, after the last write. SHA-256 gives 32 bytes and so
// 64 characters, the form is_hash() accepts.
std::string Hashing::digest_hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), d, &n);
  return hex_text(d, n);
}

Lazy::~Lazy() {
  if (fd_ >= 0) ::close(fd_);
}

// The first call creates the file even if `bytes` is empty. The buffer may grow past 8 KiB, as a
// large piece is appended whole before it drains.
support::Result<> Lazy::write(std::string_view bytes) {
  if (fd_ < 0) {
    int fd;
    do {
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return support::fail(os_error(errno));
    fd_ = fd;
    buffer_.reserve(runs_buffer);
  }
  buffer_.append(bytes);
  if (buffer_.size() >= runs_buffer) return drain();
  return {};
}

support::Result<> Lazy::drain() {
  auto r = write_fully(ops_, fd_, buffer_);
  buffer_.clear();
  return r;
}

// Makes the buffered bytes readable in the file without syncing it. With nothing written yet it
// succeeds and creates no file.
support::Result<> Lazy::flush() {
  if (fd_ < 0) return {};
  return drain();
}

support::Result<> Lazy::finish() {
  if (fd_ < 0) return {};
  if (auto r = drain(); !r) return r;
  return sync_and_close(ops_, fd_);
}

// ---- ProgramStore ----

std::shared_ptr<ProgramStore> ProgramStore::open(const fs::path& data, std::shared_ptr<FileOps> ops) {
  if (!ops) ops = std::make_shared<FileOps>();
  // The store must be owned by a shared_ptr, because its pins are made with shared_from_this() and
  // keep it alive.
  auto store = std::make_shared<ProgramStore>(data / "programs", std::move(ops));
  std::error_code ec;
  fs::create_directories(store->dir_, ec);
  if (ec)
    log().log(Level::warn, "cannot create the programs' folder {}: {}", store->dir_.string(),
              support::Error::from(ec).message());
  return store;
}

fs::path ProgramStore::path(std::string_view hash) const { return dir_ / (std::string(hash) + ".gcode"); }
fs::path ProgramStore::runs_path(std::string_view hash) const {
  return dir_ / (std::string(hash) + ".runs.json");
}

// Files that are not moved stay where they are: other extensions, a bare ".gcode", and names
// already present here.
void ProgramStore::take_over(const fs::path& old_folder) {
  std::error_code ec;
  fs::directory_iterator it(old_folder, ec);
  if (ec) return;
  std::uint64_t moved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "gcode") continue;
    fs::path to = dir_ / name;
    std::error_code exists;
    // symlink_status() does not follow links, so even a dangling link counts as present and is not
    // replaced by the rename.
    if (fs::symlink_status(to, exists).type() != fs::file_type::not_found) continue;
    if (::rename(it->path().c_str(), to.c_str()) != 0) {
      log().log(Level::warn, "cannot move {} to {}: {}", it->path().string(), dir_.string(),
                os_error(errno).message());
      continue;
    }
    ++moved;
  }
  // rmdir() succeeds on an empty folder only, so whatever was left behind also keeps the old
  // folder.
  bool removed = ::rmdir(old_folder.c_str()) == 0;
  if (moved > 0 || removed)
    log().log(Level::info, "moved {} programs of the job history to {}", moved, dir_.string());
}

// Call this before any store begins, since it deletes ".part" files without asking who writes
// them, and after the kept and pinned programs have been claimed. With `programs` false only the
// temporaries go.
void ProgramStore::collect(bool programs) {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  // Held for the whole sweep, so that store() cannot rename a program into place and pin it
  // between the test and the unlink.
  std::lock_guard hold(mutex_);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name;
    if (!valid_utf8_name(*it, name)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    bool drop = false;
    // The 10 and 6 cut off below are the lengths of ".runs.json" and ".gcode", which leaves the
    // hash that held() looks up.
    if (ends_with(name, ".runs.json"))
      drop = programs && !held(name.substr(0, name.size() - 10));
    else if (ends_with(name, ".gcode"))
      drop = programs && !held(name.substr(0, name.size() - 6));
    else if (ends_with(name, ".part"))
      drop = true;
    if (!drop) continue;
    log().log(Level::debug, "removing {}", it->path().string());
    ::unlink(it->path().c_str());
  }
}

// The producer runs before store() returns, so `text` need only live as long as this call. An
// empty text writes nothing and ends as StoreError::empty().
std::expected<PinRef, StoreError> ProgramStore::store_text(std::string_view text) {
  return store([text](Hashing& h, Lazy&) -> support::Result<> {
    for (std::size_t at = 0; at < text.size(); at += piece_size)
      if (auto r = h.write(text.substr(at, piece_size)); !r) return r;
    return {};
  }, program_limit, std::nullopt);
}

namespace {
support::Result<> copy(const ByteSource& source, Hashing& h) {
  std::string piece(piece_size, '\0');
  for (;;) {
    auto n = source(std::span<char>(piece.data(), piece.size()));
    if (!n) return support::fail(std::move(n.error()));
    if (*n == 0) return {};
    if (auto r = h.write(std::string_view(piece.data(), *n)); !r) return r;
  }
}
}  // namespace

// Reads from the descriptor's current position to its end and leaves closing it to the caller.
std::expected<PinRef, StoreError> ProgramStore::store_file(int fd) {
  ByteSource source = [fd](std::span<char> into) -> support::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return support::fail(os_error(errno));
    }
  };
  return store([&source](Hashing& h, Lazy&) { return copy(source, h); }, program_limit, std::nullopt);
}

std::expected<PinRef, StoreError> ProgramStore::store_upload(const ByteSource& body, std::string_view declared,
                                                           UploadWatch* watch) {
  return store([&body](Hashing& h, Lazy&) { return copy(body, h); }, program_limit, declared, watch);
}

namespace {
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Deletes both temporaries of one operation whatever its outcome.
struct Temporaries {
  // After a successful store the files have been renamed away, and these unlinks find nothing.
  fs::path gcode;
  fs::path runs;
  ~Temporaries() {
    ::unlink(gcode.c_str());
    ::unlink(runs.c_str());
  }
};
}  // namespace

std::expected<PinRef, StoreError> ProgramStore::store(const Producer& produce, std::uint64_t limit,
                                                      std::optional<std::string_view> expected, UploadWatch* watch) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected(StoreError::io_error(support::Error::from(ec)));
  auto id = uuid_v4();
  if (!id) return std::unexpected(StoreError::io_error(id.error()));
  // Declared before the two writers, so it is destroyed after them: the write-back thread is
  // joined and the files are closed before they are unlinked. The random id keeps parallel stores
  // apart.
  Temporaries temps{dir_ / ("upload-" + *id + ".part"), dir_ / ("runs-" + *id + ".part")};

  int fd;
  do {
    fd = ::open(temps.gcode.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(StoreError::io_error(os_error(errno)));
  // From here on the writer owns `fd`, so the early returns below need not close it.
  Hashing hashing(fd, limit, *ops_, watch);
  if (watch) watch->created(temps.gcode);
  Lazy runs(temps.runs, *ops_);

  if (auto r = produce(hashing, runs); !r) {
    if (hashing.over_limit()) return std::unexpected(StoreError::too_large(limit));
    return std::unexpected(StoreError::io_error(std::move(r.error())));
  }
  // Catches a producer that ignored a failed write and reported success.
  if (hashing.over_limit()) return std::unexpected(StoreError::too_large(limit));
  if (hashing.total() == 0) return std::unexpected(StoreError::empty());
  // Both files are synced before either gets its final name, so a full or broken disk is noticed
  // while they are still temporaries.
  if (auto r = hashing.finish(); !r) return std::unexpected(StoreError::io_error(std::move(r.error())));
  if (auto r = runs.finish(); !r) return std::unexpected(StoreError::io_error(std::move(r.error())));

  std::string hash = hashing.digest_hex();
  if (expected && !same_ignoring_case(*expected, hash))
    return std::unexpected(StoreError::changed(std::string(*expected), hash));

  // The rename and the new count belong under one lock. Otherwise the last unpin of the same
  // program, stored earlier, could delete the file just put in place before this pin counts.
  std::unique_lock hold(mutex_);
  if (ops_->rename(temps.gcode, path(hash)) != 0) return std::unexpected(StoreError::io_error(os_error(errno)));
  // finish() has set the descriptor to -1, so it is the file's presence that tells whether the
  // producer wrote runs.
  if (runs.created() || fs::exists(temps.runs, ec)) {
    if (ops_->rename(temps.runs, runs_path(hash)) != 0)
      return std::unexpected(StoreError::io_error(os_error(errno)));
  }
  ++pins_[hash];
  std::uint64_t lines = hashing.counter_.lines();
  std::uint64_t size = hashing.total();
  hold.unlock();
  return std::make_shared<const Pin>(shared_from_this(), std::move(hash), size, lines);
}

// The file is looked up and counted under one lock, so an unpin cannot delete it in between. Only
// its presence and size are checked, not its content, and the pin inside reports 0 lines.
support::Result<std::optional<Hold>> ProgramStore::hold(std::string_view hash_text) {
  if (!is_hash(hash_text)) return std::optional<Hold>();
  std::string hash(hash_text);
  std::uint64_t size = 0;
  {
    std::lock_guard locked(mutex_);
    struct stat st;
    if (::stat(path(hash).c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<Hold>();
      return support::fail(os_error(errno));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    ++pins_[hash];
  }
  return std::optional<Hold>(Hold(std::make_shared<Pin>(shared_from_this(), hash, size, 0)));
}

support::Result<std::optional<PinRef>> ProgramStore::pin(std::string_view hash_text) {
  if (!is_hash(hash_text)) return std::optional<PinRef>();
  std::string hash(hash_text);
  std::uint64_t size = 0;
  {
    std::lock_guard hold(mutex_);
    struct stat st;
    if (::stat(path(hash).c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<PinRef>();
      return support::fail(os_error(errno));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    ++pins_[hash];
  }
  // Already counted, so the files stay while they are read below without the lock, and other
  // callers need not wait for a large program. It is not const yet, because the line count is
  // filled in at the end.
  auto pin = std::make_shared<Pin>(shared_from_this(), hash, size, 0);
  // A program that cannot be read now, or reads wrong, is let go without
  // deleting its files: a failing disk must not cost a job its program, and
  // what nothing claims goes in the next start-up sweep.
  auto fail = [&](support::Error e) -> support::Result<std::optional<PinRef>> {
    {
      std::lock_guard hold(mutex_);
      if (auto it = pins_.find(hash); it != pins_.end() && --it->second == 0) pins_.erase(it);
    }
    // Without this the destructor would call unpin() for a count already taken back, which could
    // drop another holder's claim and delete the files.
    pin->store_.reset();
    return support::fail(std::move(e));
  };
  int fd;
  do {
    fd = ::open(path(hash).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  // The file is read whole for its line count anyway; hashing it in the same
  // pass makes sure that what a job runs is the program it names, not what a
  // cut-short write or a failing disk left under that name.
  LineCounter counter;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string piece(piece_size, '\0');
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno.
      int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    if (n == 0) break;
    counter.add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    EVP_DigestUpdate(sha.get(), piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  // A plain comparison is enough, as is_hash() let only lower-case text through.
  if (std::string actual = hex_text(digest, length); actual != hash)
    return fail(support::Error("the stored program " + hash + " is damaged: its content has the sha256 " + actual));
  pin->lines_ = counter.lines();
  return std::optional<PinRef>(std::move(pin));
}

// Does not look at the disk: a hash may be kept before its program is there, or without one.
void ProgramStore::keep(std::string_view hash) {
  std::lock_guard hold(mutex_);
  kept_.emplace(hash);
}

// If the program is still pinned, its files stay and the last unpin deletes them, since kept_ no
// longer names it.
void ProgramStore::release(std::string_view hash_text) {
  std::string hash(hash_text);
  std::lock_guard hold(mutex_);
  kept_.erase(hash);
  if (!pins_.contains(hash)) remove(hash);
}

bool ProgramStore::is_kept(std::string_view hash) {
  std::lock_guard hold(mutex_);
  return kept_.contains(hash);
}

std::uint64_t ProgramStore::pins_of(std::string_view hash) {
  std::lock_guard hold(mutex_);
  auto it = pins_.find(std::string(hash));
  return it == pins_.end() ? 0 : it->second;
}

// Counts the G-code file and the runs file together; one that is missing adds 0. Takes no lock, so
// the answer may be out of date at once.
std::uint64_t ProgramStore::size_of(std::string_view hash) const {
  std::uint64_t total = 0;
  struct stat st;
  if (::stat(path(hash).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  if (::stat(runs_path(hash).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  return total;
}

// Runs from the pin's destructor and takes the mutex, which is not recursive: letting go of the
// last reference to a pin while holding lock() would deadlock.
void ProgramStore::unpin(const std::string& hash) {
  std::lock_guard hold(mutex_);
  auto it = pins_.find(hash);
  if (it == pins_.end()) return;
  if (--it->second > 0) return;
  // An entry is erased rather than left at 0, so that contains() in held() and release() means
  // "pinned".
  pins_.erase(it);
  if (!kept_.contains(hash) && !stopping_) remove(hash);
}

void ProgramStore::stop() {
  std::lock_guard hold(mutex_);
  stopping_ = true;
}

// Expects the caller to hold the mutex. The hash test matters because release() passes on its
// caller's text unchecked, and this builds paths to delete from it.
void ProgramStore::remove(const std::string& hash) {
  if (!is_hash(hash)) return;
  ::unlink(runs_path(hash).c_str());
  // A program already gone counts as removed and is not logged as a failure.
  if (::unlink(path(hash).c_str()) == 0) {
    log().log(Level::debug, "removed the program {}", hash);
  } else if (errno != ENOENT) {
    log().log(Level::warn, "cannot remove the program {}: {}", hash, os_error(errno).message());
  }
}

}  // namespace programs
