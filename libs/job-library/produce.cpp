/*
 * Turns the source program into the product line by line and gathers its description, checksum and
 * bounds while writing. LineReader cuts the reader's chunks into lines, the stages change them in
 * the order of the operations, and the Writer buffers the result, hands it to the sink in blocks
 * and classifies each line. With no operations the lines skip the chain and keep their own
 * endings. The Writer numbers product lines as they arrive, so they must reach it in their final
 * order, and finish comes last.
 */
#include "job-library/produce.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "cnc-gcode/line_end.hpp"

#include "job-library/grid.hpp"

namespace job_library::produce {

// ---- Readers and sinks ----

support::Result<std::size_t> FdReader::read(std::span<char> into) {
  // A signal may interrupt the call before a byte arrives; only then is it tried again. A result
  // of 0 is the end of the input, not an error.
  while (true) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
  }
}

// One write may take only part of the bytes, so done moves on until all of pending_ is out. After
// a failure the rest is dropped, and a later flush does not send it again.
support::Result<> FdSink::drain() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, since later calls may change it.
      const int code = errno;
      pending_.clear();
      return support::fail(support::Error::from_errno(code));
    }
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
  return {};
}

// Success here may only mean that the bytes are buffered: below 64 KiB nothing is written until
// flush, and a write error can show up as late as that.
support::Result<> FdSink::write_all(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= 64 * 1024) return drain();
  return {};
}

support::Result<> FdSink::flush() { return drain(); }

// Each call takes n bytes off the front of the view, so once it is empty the result is 0, which
// LineReader takes as the end.
support::Result<std::size_t> BytesReader::read(std::span<char> into) {
  const std::size_t n = std::min(into.size(), bytes_.size());
  std::memcpy(into.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

namespace {

// The first LF or CR in [p, stop), or stop.
const char* produce_line_end(const char* p, const char* stop) { return cnc_gcode::text::line_end(p, stop); }

}  // namespace

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_. After
// a read of 0 bytes eof_ stays set and the reader is not asked again.
support::Result<bool> LineReader::fill() {
  if (eof_) return false;
  auto n = in_.read(std::span(buffer_.data(), buffer_.size()));
  if (!n) return std::unexpected(std::move(n.error()));
  pos_ = 0;
  end_ = *n;
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// A line ends at LF, CR or CR LF and keeps that ending. A last line without one is still given;
// false means that no bytes were left.
support::Result<bool> LineReader::next(std::string& line) {
  line.clear();
  while (true) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return !line.empty();
    }
    // A CR that ended the previous chunk: an LF at the start of this one joins it.
    if (!line.empty() && line.back() == '\r') {
      // With the chunks "G0\r" and "\nG1", the first pass leaves "G0\r" in line and this step
      // makes it "G0\r\n". Without it the LF would count as an extra blank line and shift every
      // later source line number.
      if (buffer_[pos_] == '\n') {
        line += '\n';
        ++pos_;
      }
      return true;
    }
    const char* start = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* hit = produce_line_end(start, stop);
    if (hit == stop) {
      line.append(start, stop);
      pos_ = end_;
      continue;
    }
    line.append(start, hit + 1);
    pos_ = static_cast<std::size_t>(hit + 1 - buffer_.data());
    if (*hit == '\n') return true;
    // A CR: the line goes on to take an LF that follows.
    if (pos_ < end_) {
      if (buffer_[pos_] == '\n') {
        line += '\n';
        ++pos_;
      }
      return true;
    }
  }
}

// Gives a view into the buffer when the whole line lies there, and otherwise puts it together in
// assembled_. Either way the view holds only until the next call, which may overwrite both.
support::Result<bool> LineReader::next(std::string_view& line) {
  if (pos_ < end_) {
    const char* start = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* hit = produce_line_end(start, stop);
    // A CR as the buffer's last byte may be joined by an LF of the next read.
    if (hit < stop && (*hit == '\n' || hit + 1 < stop)) {
      const char* after = hit + 1;
      // The byte at after is read only behind a CR, and the condition above has made sure that one
      // more byte follows it.
      if (*hit == '\r' && *after == '\n') ++after;
      line = std::string_view(start, static_cast<std::size_t>(after - start));
      pos_ = static_cast<std::size_t>(after - buffer_.data());
      return true;
    }
  }
  auto more = next(assembled_);
  if (!more) return more;
  line = assembled_;
  return *more;
}

// Takes off one ending at most: "G0\r\n" and "G0\r" both become "G0", and a line without an ending
// stays as it is.
std::string_view without_ending(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  } else if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

JobError unreadable_source(const support::Error& e) {
  return JobError("unreadable", fmt::format("The program cannot be read: {}.", e.chain()));
}

JobError unwritable_product(const support::Error& e) {
  return JobError("unreadable", fmt::format("The product cannot be written: {}.", e.chain()));
}

// ---- The product writer ----

struct Writer::Hash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
  // Finishes the digest, so it can be called once, after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }
};

Writer::Writer(Sink& sink, ProvenanceSink provenance)
    : sink_(sink), provenance_(std::move(provenance)), hash_(std::make_unique<Hash>()) {
  // The block is drained after the line that fills it, so the spare 4096 bytes let that line run
  // over block_size without a new allocation.
  pending_.reserve(block_size + 4096);
}

// Defined here because the unique_ptr needs the complete Hash to delete it.
Writer::~Writer() = default;

// Bytes go to the sink, and into the checksum, in blocks: a call per line
// would cost more than the line itself.
std::expected<void, JobError> Writer::put(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= block_size) return drain();
  return {};
}

std::expected<void, JobError> Writer::drain() {
  if (pending_.empty()) return {};
  auto r = sink_.write_all(pending_);
  if (!r) {
    pending_.clear();
    return std::unexpected(unwritable_product(r.error()));
  }
  // The checksum and size take a block only after the sink has accepted it.
  hash_->update(pending_);
  size_ += pending_.size();
  pending_.clear();
  return {};
}

// The text is appended before put, which then checks the block size once for text and LF together.
// Every line written this way ends in LF, whatever the source used.
std::expected<void, JobError> Writer::write_line(const line::Line& l) {
  pending_.append(l.text);
  if (auto r = put("\n"); !r) return r;
  classify(l.text, l.kind, l.piece, l.source_line);
  return {};
}

// The bytes go out with the ending they have, so a last line without one stays so. Only the
// classification sees the text without it.
std::expected<void, JobError> Writer::write_source_line(std::string_view bytes, line::SourceLine source_line) {
  if (auto r = put(bytes); !r) return r;
  classify(without_ending(bytes), line::piece_line, 1, source_line);
  return {};
}

void Writer::track(std::uint64_t p, std::uint64_t s) {
  const line::ProductLine at = lines_;
  auto start = [&] { run_ = provenance::Run{at, 1, p, s, 1}; };
  auto pass_on = [&] {
    if (provenance_) provenance_(*run_);
  };
  if (!run_) return start();
  provenance::Run& r = *run_;
  if (r.piece != p) {
    pass_on();
    return start();
  }
  // Link lines have piece 0 and no source line, so neighbours just add up.
  if (p == 0) {
    ++r.count;
    return;
  }
  const std::uint64_t last = r.source_line + (r.step == 1 ? r.count - 1 : 0);
  if (r.step == 1 && s == last + 1) {
    ++r.count;
  } else if (s == last) {
    // A run of one line has no direction yet and can simply become a step 0 run of two.
    if (r.count == 1) {
      r = provenance::Run{r.first_line, 2, p, s, 0};
    } else if (r.step == 0) {
      ++r.count;
    } else {
      // The last line of the growing run belongs to the repeats: it is taken back, and the new run
      // starts one product line earlier, at - 1, with both lines.
      --r.count;
      pass_on();
      run_ = provenance::Run{at - 1, 2, p, s, 0};
    }
  } else {
    pass_on();
    start();
  }
}

namespace {

// The ranges are indexed by piece number, so slot 0 stays empty for pieces counted from 1. Product
// lines only grow, so the newest line is always the end of the range.
void extend(std::vector<std::optional<std::array<std::uint64_t, 2>>>& ranges, std::uint32_t piece,
            std::uint64_t line) {
  if (ranges.size() <= piece) ranges.resize(static_cast<std::size_t>(piece) + 1);
  auto& r = ranges[piece];
  if (!r)
    r = std::array<std::uint64_t, 2>{line, line};
  else
    (*r)[1] = line;
}

schema::Marker marker(std::string type, std::uint64_t line, std::uint64_t piece, std::uint64_t source_line,
                      schema::Extra extra) {
  return schema::Marker{std::move(type), 1, line, static_cast<std::uint32_t>(piece), source_line, std::move(extra)};
}

}  // namespace

void Writer::classify(std::string_view text, std::uint32_t kind, std::uint32_t piece, line::SourceLine source_line) {
  const line::ProductLine at = ++lines_;
  const std::uint64_t p = kind == line::link_line ? 0 : piece;
  const std::uint64_t s = kind == line::link_line ? 0 : source_line;
  track(p, s);
  if (kind == line::piece_line)
    extend(pieces_, piece, at);
  else if (kind == line::link_line)
    extend(links_, piece, at);

  if (text::plain_words(text, nullptr, parsed_.words, parsed_.g, parsed_.m)) {
    // Only the words and codes are read below; a plain line has no `%` form
    // and no expression.
    parsed_.builtin.reset();
    // parsed_ is reused from line to line, so what an earlier line left must be cleared here too.
    parsed_.has_expression = false;
  } else {
    parsed_.assign(text);
  }
  if (parsed_.has_expression) ++expressions_;
  if (parsed_.builtin) {
    // A lone % is not counted as a command, but like the other % forms it ends here, without
    // markers or bounds.
    const bool bare = parsed_.builtin->kind == text::Builtin::Kind::Expression && parsed_.builtin->text.empty();
    if (!bare) ++percent_commands_;
    return;
  }
  if (parsed_.words.empty()) return;
  // Read before the tool change, so that "T2 M6" on one line names tool 2. The tool is kept for
  // later lines: T2 alone, then M6, gives the same marker.
  if (auto t = analysis::last_value(parsed_, 'T')) tool_ = analysis::tool_number(*t);
  if (parsed_.has_m(60)) {
    markers_.push_back(
        marker("toolChange", at, p, s, schema::object_of("tool", tool_ ? json::Value(*tool_) : json::Value(nullptr))));
    ++tool_changes_;
  }
  // M codes are asked for as ten times their number: 10 is M1, 300 is M30. One line may give
  // several markers.
  if (parsed_.has_m(0)) markers_.push_back(marker("pause", at, p, s, schema::object_of("command", "M0")));
  if (parsed_.has_m(10)) markers_.push_back(marker("pause", at, p, s, schema::object_of("command", "M1")));
  if (parsed_.has_m(20) || parsed_.has_m(300))
    markers_.push_back(
        marker("programEnd", at, p, s, schema::object_of("command", parsed_.has_m(300) ? "M30" : "M2")));
  // step needs the lines in product order, as it carries bounds_state_ from one to the next; only
  // what it reports as a move widens the extents.
  if (analysis::step(bounds_state_, parsed_, move_) == analysis::Report::move) extents_.widen(move_);
}

// Leaves the Writer used up, as its markers are moved out and its digest is closed. The drain
// comes first so that the last, partly filled block is in the checksum and the size.
std::expected<Production, JobError> Writer::finish(std::vector<schema::Warning> warnings,
                                                   const std::optional<std::vector<PlacedCell>>& cells) && {
  if (auto r = drain(); !r) return std::unexpected(std::move(r.error()));
  // track passes a run on only when another follows, so the last one is still held here. An empty
  // product has none.
  if (run_ && provenance_) provenance_(*run_);
  run_.reset();
  if (auto r = sink_.flush(); !r) return std::unexpected(unwritable_product(r.error()));
  Production out;
  auto range = [&](const std::vector<std::optional<std::array<std::uint64_t, 2>>>& ranges, std::size_t n) {
    // A piece that has no line in the product gets the range 0, 0.
    return n < ranges.size() && ranges[n] ? *ranges[n] : std::array<std::uint64_t, 2>{0, 0};
  };
  schema::Description& d = out.description;
  d.version = 1;
  if (cells) {
    for (std::size_t i = 0; i < cells->size(); ++i) {
      // Cell i is piece i + 1, so cells must be in the order in which their pieces were numbered.
      const auto& c = (*cells)[i];
      d.pieces.push_back(schema::Piece{static_cast<std::uint32_t>(i + 1), {c.cell.first, c.cell.second}, c.offset,
                                       range(pieces_, i + 1)});
    }
  } else {
    d.pieces.push_back(schema::Piece{1, {1, 1}, {0, 0}, range(pieces_, 1)});
  }
  for (std::size_t n = 0; n < links_.size(); ++n)
    if (links_[n]) d.links.push_back(schema::Link{static_cast<std::uint32_t>(n), *links_[n]});
  d.markers = std::move(markers_);
  d.warnings = std::move(warnings);
  if (tool_changes_ > 0) d.runtime_additions.push_back({"toolChangeMacro", tool_changes_});
  d.runtime_additions.push_back({"endOfProgramWait", 1});
  if (percent_commands_ > 0) d.runtime_additions.push_back({"percentCommands", percent_commands_});
  if (expressions_ > 0) d.runtime_additions.push_back({"expressions", expressions_});
  out.checksum = hash_->hex();
  out.size = size_;
  out.lines = lines_;
  out.bounds = extents_.bounds();
  return out;
}

// ---- The chain and production ----

namespace {

// Takes each line through all the later stages to the writer before its next sibling starts. If
// the first stage cuts a line into a and b, a is written before b enters the second stage, so the
// order holds. Each level has its own empty out, as push expects.
std::expected<void, JobError> push_from(line::Stages& stages, std::size_t i, line::Line line, Writer& writer) {
  if (i == stages.size()) return writer.write_line(line);
  std::vector<line::Line> out;
  stages[i]->push(std::move(line), out);
  for (auto& l : out)
    if (auto r = push_from(stages, i + 1, std::move(l), writer); !r) return r;
  return {};
}

// Gives every line of the source, with its ending, and its number from 1 to
// `take`, the first failure ending the read.
template <class F>
std::expected<void, JobError> each_source_line(const OpenSource& open_source, F&& take) {
  // Each call opens the source anew and counts from 1 again. A failure of take is given back
  // unchanged; only open and read failures become "unreadable".
  auto reader = open_source();
  if (!reader) return std::unexpected(unreadable_source(reader.error()));
  LineReader lines(**reader);
  std::string line;
  line::SourceLine k = 0;
  while (true) {
    auto more = lines.next(line);
    if (!more) return std::unexpected(unreadable_source(more.error()));
    if (!*more) return {};
    if (auto r = take(line, ++k); !r) return r;
  }
}

// A stage of version 1 this build was made without.
JobError unknown_stage(std::string_view type) {
  return JobError("unknownOperation",
                  fmt::format("This server does not know \"{}\" version 1. Update it to use it.", type))
      .with_text("type", type)
      .with_number("version", 1);
}

}  // namespace

// With no stages the line goes straight to the writer.
std::expected<void, JobError> push(line::Stages& stages, line::Line line, Writer& writer) {
  return push_from(stages, 0, std::move(line), writer);
}

std::expected<Production, JobError> produce(const OpenSource& open_source, const schema::Analysis& analysis,
                                            const std::vector<schema::Operation>& operations,
                                            const StageMakers& makers, Sink& sink,
                                            const ProvenanceSink& provenance) {
  // The operations are checked and all stages built before the first line is written, so a refusal
  // up to then leaves the sink untouched. A later failure may leave part of the product in it.
  auto ops = registry::check(operations, analysis);
  if (!ops) return std::unexpected(std::move(ops.error()));
  Writer writer(sink, provenance);

  if (ops->empty()) {
    auto copied = each_source_line(open_source, [&](const std::string& line, line::SourceLine k) {
      return writer.write_source_line(line, k);
    });
    if (!copied) return std::unexpected(std::move(copied.error()));
    return std::move(writer).finish({}, std::nullopt);
  }

  const registry::GridParams* grid_params = nullptr;
  line::Stages stages;
  for (const auto& op : *ops) {
    // The grid is not a stage: it supplies the lines that enter the chain, so its place among the
    // operations does not change the order of the stages.
    if (const auto* g = op.grid()) {
      grid_params = g;
    } else if (const auto* r = op.rotate()) {
      if (!makers.rotate) return std::unexpected(unknown_stage("rotate"));
      auto stage = makers.rotate(*r);
      if (!stage) return std::unexpected(std::move(stage.error()));
      stages.push_back(std::move(*stage));
    } else if (const auto* s = op.surface_map()) {
      if (!makers.surface_map) return std::unexpected(unknown_stage("surfaceMap"));
      auto stage = makers.surface_map(*s);
      if (!stage) return std::unexpected(std::move(stage.error()));
      stages.push_back(std::move(*stage));
    }
  }

  std::vector<schema::Warning> warnings;
  std::optional<std::vector<PlacedCell>> placed;
  if (grid_params) {
    const auto cells = grid_params->cells();
    auto grid_warnings = grid::run(cells, *grid_params, analysis, open_source, stages, writer);
    if (!grid_warnings) return std::unexpected(std::move(grid_warnings.error()));
    warnings = std::move(*grid_warnings);
    placed = grid::placed(cells, *grid_params);
  } else {
    // Without a grid the whole source is piece 1, and its end line travels as an ordinary piece
    // line.
    auto pushed = each_source_line(open_source, [&](const std::string& line, line::SourceLine k) {
      return push(stages, line::Line{std::string(without_ending(line)), line::piece_line, 1, k}, writer);
    });
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  // Asked only now, when the last line has gone through, since a stage's rows may depend on all of
  // them. The grid's warnings stay in front, then the stages follow in operation order.
  for (auto& stage : stages) {
    auto rows = stage->warnings();
    warnings.insert(warnings.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return std::move(writer).finish(std::move(warnings), placed);
}

}  // namespace job_library::produce
