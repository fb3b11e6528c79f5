/*
 * Turns a program on disk into the lines the sender takes, without holding the file whole. A
 * source opens a byte stream, RawLines cuts it into lines through one fixed buffer and adds the
 * wait line after the last byte, and LineIterator strips terminators, decodes and skips blank
 * lines. Lines are pulled one by one, so bytes are read only when the buffer is used up. A read
 * failure comes up the same path as a value and ends the reading.
 */
#include "cnc-controller/program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cnc-controller/text.hpp"
#include "cnc-gcode/line.hpp"
#include "cnc-gcode/white_space.hpp"

namespace cnc_controller::program {

namespace {

class FileStream final : public ByteStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  // The object owns the descriptor and closes it once; a copy would close it a second time.
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::expected<std::size_t, ReadFailure> read(char* into, std::size_t capacity) override {
    ssize_t n = ::read(fd_, into, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    // errno is kept before other calls can change it. EINTR is marked so that RawLines::fill
    // repeats the read instead of failing the program.
    int code = errno;
    return std::unexpected(ReadFailure{support::Error::from_errno(code), code == EINTR});
  }

 private:
  int fd_;
};

}  // namespace

FileSource::FileSource(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path_, ec);
  // A size that cannot be read becomes 0 here; a missing file is reported by open, not by the
  // constructor.
  size_ = ec ? 0 : static_cast<std::uint64_t>(n);
}

support::Result<std::unique_ptr<ByteStream>> FileSource::open() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return support::fail(
        support::Error::from_errno(errno).context("Cannot open " + path_.string()));
  }
  return std::make_unique<FileStream>(fd);
}

RawLines::RawLines(std::unique_ptr<ByteStream> stream)
    : stream_(std::move(stream)), buffer_(kBufferSize) {}

// Discards the buffer, so it may be called only once pos_ has reached len_. The phase goes from
// Source to Tail to Done and never back.
bool RawLines::fill() {
  pos_ = 0;
  len_ = 0;
  while (!failed_) {
    if (phase_ == Phase::Source) {
      auto n = stream_->read(buffer_.data(), buffer_.size());
      if (!n) {
        if (n.error().interrupted) continue;
        failed_ = true;
        error_ = std::move(n.error().error);
        return false;
      }
      if (*n == 0) {
        phase_ = Phase::Tail;
        stream_.reset();
        continue;
      }
      len_ = *n;
      return true;
    }
    if (phase_ == Phase::Tail) {
      // The line feed ends a last line that has no terminator. After one that has, it makes a
      // blank line, which LineIterator skips.
      buffer_[0] = '\n';
      std::memcpy(buffer_.data() + 1, kWaitLine.data(), kWaitLine.size());
      len_ = kWaitLine.size() + 1;
      phase_ = Phase::Done;
      return true;
    }
    return false;
  }
  return false;
}

RawLines::Step RawLines::next(std::string& out) {
  out.clear();
  if (failed_) return Step::End;
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (failed_) {
        // A failure is reported once; what was read of the line is dropped.
        if (error_.message().empty()) error_ = support::Error("read failed");
        out.clear();
        phase_ = Phase::Done;
        return Step::Failed;
      }
      // The wait line has no terminator, so it is returned from here; the call after it finds
      // nothing collected and gives End.
      return out.empty() ? Step::End : Step::Line;
    }
    const char* start = buffer_.data() + pos_;
    const char* end = buffer_.data() + len_;
    const char* p = start;
    while (p < end && *p != '\n' && *p != '\r') ++p;
    if (p == end) {
      // The part read so far stays in `out` across the refill, so a line may be longer than the
      // buffer.
      out.append(start, end);
      pos_ = len_;
      continue;
    }
    out.append(start, p + 1);
    pos_ = static_cast<std::size_t>(p + 1 - buffer_.data());
    if (*p == '\r') {
      // A carriage return and the line feed right after it end one line,
      // even when the buffer ends between them.
      if (pos_ == len_ && !fill()) {
        if (failed_) {
          out.clear();
          phase_ = Phase::Done;
          return Step::Failed;
        }
        return Step::Line;
      }
      if (buffer_[pos_] == '\n') {
        out.push_back('\n');
        ++pos_;
      }
    }
    return Step::Line;
  }
}

std::optional<support::Result<std::string>> LineIterator::next() {
  for (;;) {
    switch (raw_.next(line_)) {
      case RawLines::Step::End:
        return std::nullopt;
      case RawLines::Step::Failed:
        return support::Result<std::string>(support::fail(raw_.error()));
      case RawLines::Step::Line:
        break;
    }
    std::string_view bytes(line_);
    // The terminator goes whole: a carriage return and line feed are one.
    if (bytes.ends_with("\r\n")) {
      bytes.remove_suffix(2);
    } else if (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
      bytes.remove_suffix(1);
    }
    std::string decoded = cnc_gcode::gcode::decode(bytes);
    // Blank by the G-code white-space rules, Unicode spaces included, so that
    // line counts agree with what is written.
    if (cnc_gcode::text::trim(decoded).empty()) continue;
    // Blank lines are not counted, so this is the number of the line just given, counted from 1;
    // Sender::take_line relies on that.
    ++delivered_;
    return support::Result<std::string>(std::move(decoded));
  }
}

support::Result<std::unique_ptr<LineIterator>> sender_lines(const ProgramSource& source) {
  auto stream = source.open();
  if (!stream) return support::fail(std::move(stream.error()));
  return std::make_unique<LineIterator>(std::move(*stream));
}

}  // namespace cnc_controller::program
