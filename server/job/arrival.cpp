/*
 * Lets readers follow a file while another thread still writes it. The writer's side (created,
 * written, finish) changes the shared state under one mutex and wakes the waiters. A read passes
 * through Reader::read, read_at and readable, which blocks until bytes lie past the offset or the
 * outcome is known. Readers share the descriptor but keep their own offsets. Without a call to
 * finish, a reader that has caught up waits for good.
 */
#include "server/job/arrival.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace job::work {

// Holds a plain reference, so the Arrival must outlive its readers.
class Arrival::Reader final : public job_library::produce::ByteReader {
 public:
  Reader(const Arrival& arrival, std::uint64_t offset) : arrival_(arrival), offset_(offset) {}
  support::Result<std::size_t> read(std::span<char> into) override {
    auto n = arrival_.read_at(offset_, into);
    if (n) offset_ += *n;
    return n;
  }

 private:
  const Arrival& arrival_;
  std::uint64_t offset_;
};

Arrival::~Arrival() {
  if (fd_ >= 0) ::close(fd_);
}

void Arrival::created(const std::filesystem::path& file) {
  // One descriptor for every reader (pread keeps no position): the file is
  // renamed or deleted when the store is over, and the descriptor still
  // reads it.
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  if (fd < 0) open_error_ = support::Error::from_errno(errno);
  else fd_ = fd;
  changed_.notify_all();
}

void Arrival::written(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  written_ = total;
  changed_.notify_all();
}

void Arrival::finish(bool kept) {
  std::lock_guard lock(mutex_);
  // A store kept without an open descriptor counts as given up: readers would have nothing to read
  // from.
  state_ = kept && fd_ >= 0 ? State::kept : State::given_up;
  changed_.notify_all();
}

support::Result<std::unique_ptr<job_library::produce::ByteReader>> Arrival::open(std::uint64_t offset) const {
  return std::unique_ptr<job_library::produce::ByteReader>(std::make_unique<Reader>(*this, offset));
}

support::Result<Arrival::Readable> Arrival::readable(std::uint64_t offset) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return state_ != State::arriving || open_error_ || (fd_ >= 0 && written_ > offset); });
  if (open_error_) return support::fail(*open_error_);
  if (state_ == State::given_up) return support::fail("the upload was not kept");
  // Zero only once the store is kept: with 100 bytes written, offset 40 gives 60 and offset 100
  // gives 0.
  return Readable{fd_, written_ > offset ? written_ - offset : 0};
}

support::Result<std::size_t> Arrival::read_at(std::uint64_t offset, std::span<char> into) const {
  auto ready = readable(offset);
  if (!ready) return support::fail(std::move(ready.error()));
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ready->bytes, into.size()));
  if (want == 0) return std::size_t{0};
  for (;;) {
    // Runs without the mutex, so a slow disk does not hold up the writer. It may return fewer
    // bytes than wanted; the reader moves on by what it got.
    ssize_t n = ::pread(ready->fd, into.data(), want, static_cast<off_t>(offset));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return support::fail("the upload's file ended before its written bytes");
    if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
  }
}

}  // namespace job::work
