#pragma once
// Production: a job's source streamed through its grid and stages into the
// product, with the product writer that counts, hashes and classifies every
// product line, builds the description and hands out provenance runs.
//
// Nothing here opens a file: the caller gives an opener of the source, a byte
// sink for the product and a callable for provenance runs. The source is
// opened afresh for every piece and read line by line; no whole program is held.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job-library/analysis.hpp"
#include "job-library/line.hpp"
#include "job-library/registry.hpp"
#include "job-library/schema.hpp"
#include "support/error.hpp"

namespace job_library::provenance {

// Product lines first_line + i (0 <= i < count) come from piece `piece`,
// source line source_line + i * step. Piece 0 marks link lines.
struct Run {
  std::uint64_t first_line = 0;
  std::uint64_t count = 0;
  std::uint64_t piece = 0;
  std::uint64_t source_line = 0;
  std::uint64_t step = 1;
  friend bool operator==(const Run&, const Run&) = default;
};

}  // namespace job_library::provenance

namespace job_library::produce {

using error::JobError;

// A source of bytes read from its start. `read` gives 0 at the end; an
// implementation retries reads interrupted by a signal.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual support::Result<std::size_t> read(std::span<char> into) = 0;
};

// Where the product goes: all bytes or an error, then a flush.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual support::Result<> write_all(std::string_view bytes) = 0;
  virtual support::Result<> flush() = 0;
};

// Reads a file descriptor the caller opened (and closes).
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  support::Result<std::size_t> read(std::span<char> into) override;

 private:
  int fd_;
};

// Writes to a file descriptor the caller opened, in blocks of 64 KiB.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  support::Result<> write_all(std::string_view bytes) override;
  support::Result<> flush() override;

 private:
  support::Result<> drain();
  int fd_;
  std::string pending_;
};

// Bytes held by the caller.
class BytesReader : public ByteReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  support::Result<std::size_t> read(std::span<char> into) override;

 private:
  std::string_view bytes_;
};

using OpenSource = std::function<support::Result<std::unique_ptr<ByteReader>>()>;
using ProvenanceSink = std::function<void(const provenance::Run&)>;

// Lines with their endings: a line ends at LF, at CR, or at CR LF (also when
// the two come in different reads); bytes after the last ending form a last line.
class LineReader {
 public:
  explicit LineReader(ByteReader& in) : in_(in) { buffer_.resize(64 * 1024); }
  // The next line with its ending into `line`; false at the end.
  support::Result<bool> next(std::string& line);
  // The same as a view, valid until the next call: into the read buffer when
  // the line and its ending lie whole in it, which saves the copy.
  support::Result<bool> next(std::string_view& line);

 private:
  std::string assembled_;
  support::Result<bool> fill();
  ByteReader& in_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The line without its ending: a final LF, then a CR before it; a lone final CR.
std::string_view without_ending(std::string_view line);

struct Production {
  schema::Description description;
  std::string checksum;  // SHA-256 of the bytes written, lower-case hexadecimal
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::optional<schema::Bounds> bounds;
};

// A grid cell with its offset in millimetres, in running order.
struct PlacedCell {
  registry::Cell cell;
  schema::Xy offset;
};

// Writes, counts, hashes and classifies product lines.
class Writer {
 public:
  Writer(Sink& sink, ProvenanceSink provenance);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A line from the end of the stage chain, written with one LF.
  std::expected<void, JobError> write_line(const line::Line& line);
  // A source line with its own ending (or none), as piece 1.
  std::expected<void, JobError> write_source_line(std::string_view bytes, line::SourceLine source_line);

  std::uint64_t tool_changes() const { return tool_changes_; }

  // Passes on the last run, flushes and builds the description: the cells with
  // their offsets, or none without a grid.
  std::expected<Production, JobError> finish(std::vector<schema::Warning> warnings,
                                             const std::optional<std::vector<PlacedCell>>& cells) &&;

 private:
  std::expected<void, JobError> put(std::string_view bytes);
  std::expected<void, JobError> drain();
  void classify(std::string_view text, std::uint32_t kind, std::uint32_t piece, line::SourceLine source_line);
  void track(std::uint64_t p, std::uint64_t s);

  struct Hash;
  Sink& sink_;
  ProvenanceSink provenance_;
  std::unique_ptr<Hash> hash_;
  static constexpr std::size_t block_size = 64 * 1024;
  std::string pending_;
  std::uint64_t size_ = 0;
  line::ProductLine lines_ = 0;
  std::optional<provenance::Run> run_;
  std::vector<std::optional<std::array<std::uint64_t, 2>>> pieces_;
  std::vector<std::optional<std::array<std::uint64_t, 2>>> links_;
  std::vector<schema::Marker> markers_;
  std::uint64_t tool_changes_ = 0;
  std::uint64_t percent_commands_ = 0;
  std::uint64_t expressions_ = 0;
  std::optional<std::int64_t> tool_;
  analysis::State bounds_state_;
  analysis::Move move_;
  analysis::Extents extents_;
  text::Parsed parsed_;
};

// Pushes a line through the stages, depth first; what leaves the last stage
// goes to the writer.
std::expected<void, JobError> push(line::Stages& stages, line::Line line, Writer& writer);

// Builds the stage of a rotate or surfaceMap operation; the modules of those
// stages provide them. An operation whose maker is missing cannot be produced.
struct StageMakers {
  std::function<std::expected<std::unique_ptr<line::Stage>, JobError>(const registry::RotateParams&)> rotate;
  std::function<std::expected<std::unique_ptr<line::Stage>, JobError>(const registry::SurfaceMapParams&)>
      surface_map;
};

// The product of `operations` over the source, written to `sink`.
std::expected<Production, JobError> produce(const OpenSource& open_source, const schema::Analysis& analysis,
                                            const std::vector<schema::Operation>& operations,
                                            const StageMakers& makers, Sink& sink,
                                            const ProvenanceSink& provenance);

// "The program cannot be read: <error>."
JobError unreadable_source(const support::Error& e);
// "The product cannot be written: <error>."
JobError unwritable_product(const support::Error& e);

}  // namespace job_library::produce
