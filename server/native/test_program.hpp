/*
 * Holds a program's bytes in memory so that tests can use it where a stored program is expected;
 * `open` hands out a fresh stream from the start each time, or fails when the program was made not
 * openable.
 */
#pragma once
// Test helper: a held program in memory, or one that cannot be opened.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "server/native/service/served.hpp"

namespace native::testing {

class MemoryProgram final : public service::StoredProgram {
 public:
  explicit MemoryProgram(std::string bytes, std::string sha256 = std::string(64, '5'), bool openable = true)
      : bytes_(std::move(bytes)), sha256_(std::move(sha256)), openable_(openable) {}
  support::Result<std::unique_ptr<cnc_controller::program::ByteStream>> open() const override {
    if (!openable_) return support::fail("No such file or directory");
    return std::make_unique<Stream>(bytes_);
  }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& sha256() const override { return sha256_; }

 private:
  class Stream final : public cnc_controller::program::ByteStream {
   public:
    explicit Stream(const std::string& bytes) : bytes_(bytes) {}
    // Gives at most 7 bytes a call and 0 at the end: 10 bytes come as 7, 3, then 0.
    std::expected<std::size_t, cnc_controller::program::ReadFailure> read(char* into, std::size_t capacity) override {
      // Small reads, so that line ends fall across reads too.
      std::size_t n = std::min({capacity, bytes_.size() - at_, std::size_t{7}});
      std::memcpy(into, bytes_.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    // Refers to the bytes of the `MemoryProgram`, which must therefore outlive the streams it
    // opened.
    const std::string& bytes_;
    std::size_t at_ = 0;
  };
  std::string bytes_;
  std::string sha256_;
  bool openable_;
};

inline service::Pin program(std::string bytes, std::string sha256 = std::string(64, '5')) {
  return std::make_shared<const MemoryProgram>(std::move(bytes), std::move(sha256));
}

}  // namespace native::testing
