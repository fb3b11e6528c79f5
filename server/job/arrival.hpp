#pragma once
// A program that is still arriving, read as the store writes it: the analysis
// of an upload follows the body onto the disk instead of waiting for its end.
// A reader that has caught up with the bytes written waits for more; it reads
// the end of the program only once the store has kept it whole, and fails
// once the store has given it up.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "server/job/analyse.hpp"
#include "server/programs/store.hpp"

namespace job::work {

class Arrival final : public programs::UploadWatch, public ProgramBytes {
 public:
  // `size_bound`: the size the upload declared, or the most it may be.
  explicit Arrival(std::optional<std::uint64_t> size_bound) : size_bound_(size_bound) {}
  ~Arrival() override;
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  void created(const std::filesystem::path& file) override;
  void written(std::uint64_t total) override;
  // The store is over: `kept` when it kept the program whole. Readers that
  // wait are woken either way.
  void finish(bool kept);

  support::Result<std::unique_ptr<job_library::produce::ByteReader>> open(std::uint64_t offset) const override;
  std::optional<std::uint64_t> size_bound() const override { return size_bound_; }

 private:
  class Reader;
  enum class State : std::uint8_t { arriving, kept, given_up };
  struct Readable {
    int fd = -1;
    std::uint64_t bytes = 0;  // 0: the end
  };
  // Waits until bytes from `offset` on are written or the store is over.
  support::Result<Readable> readable(std::uint64_t offset) const;
  support::Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) const;

  std::optional<std::uint64_t> size_bound_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int fd_ = -1;
  std::optional<support::Error> open_error_;
  std::uint64_t written_ = 0;
  State state_ = State::arriving;
};

}  // namespace job::work
