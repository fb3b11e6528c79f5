/*
 * Writes runs of product lines as text, one record per line, and later reads them back to answer
 * where a sent line came from. The writer pushes all its output through one function that
 * remembers the first failure. The locator keeps two forward-only cursors, one in the product and
 * one in the provenance, that survive between calls: rising requests continue from where the last
 * one stopped, while going back reopens a stream from its start. A lookup first turns the sent
 * number into a product line, then finds the run that covers it.
 */
#include "job-library/provenance.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "cnc-gcode/line.hpp"
#include "cnc-gcode/white_space.hpp"

namespace job_library::provenance {

// The sink is held by reference and must outlive the writer. A failure here surfaces only in
// finish().
FileWriter::FileWriter(produce::Sink& sink) : sink_(sink) { put(header); }

void FileWriter::put(std::string_view bytes) {
  if (error_) return;
  if (auto r = sink_.write_all(bytes); !r) error_ = std::move(r.error());
}

void FileWriter::run(const Run& r) {
  // The separator goes before a record, so no run has to know whether it is the last.
  put(fmt::format("{}\n[{},{},{},{},{}]", first_ ? "" : ",", r.first_line, r.count, r.piece, r.source_line, r.step));
  first_ = false;
}

// Call it once, after the last run: without an error, each call appends another trailer.
support::Result<> FileWriter::finish() {
  put(trailer);
  if (!error_)
    if (auto r = sink_.flush(); !r) error_ = std::move(r.error());
  if (error_) return std::unexpected(*error_);
  return {};
}

// The callable captures `this`, so the writer must stay alive and in place while it is in use.
produce::ProvenanceSink FileWriter::callable() {
  return [this](const Run& r) { run(r); };
}

Locator::Locator(produce::OpenSource product, std::optional<produce::OpenSource> provenance)
    : open_product_(std::move(product)), open_provenance_(std::move(provenance)) {}

support::Result<bool> Locator::product_line(std::string& line) { return product_lines_->next(line); }

// One line of the provenance file without its LF (and a CR before it); none at
// the end of the file. Must be UTF-8.
support::Result<std::optional<std::string>> Locator::provenance_line() {
  std::string line;
  while (true) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      break;
    }
    // At the end, leftover bytes form a last line without LF; the call after that reports the end.
    if (provenance_eof_) {
      if (pending_.empty()) return std::optional<std::string>();
      line = std::move(pending_);
      pending_.clear();
      break;
    }
    char buf[8192];
    auto n = provenance_->read(std::span(buf, sizeof buf));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0)
      provenance_eof_ = true;
    else
      pending_.append(buf, *n);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!cnc_gcode::gcode::is_utf8(line)) return support::fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

namespace {

// A decimal number of at most `max`, with an optional leading "+".
template <class T>
std::optional<T> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T out{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string_view trimmed(std::string_view s) { return cnc_gcode::text::trim(s); }

}  // namespace

support::Result<std::optional<Located>> Locator::answer(const Run& r, line::ProductLine p) const {
  if (r.piece > std::numeric_limits<std::uint32_t>::max()) return support::fail("a piece past u32");
  const line::SourceLine source = r.piece == 0 ? 0 : r.source_line + (p - r.first_line) * r.step;
  return std::optional<Located>(Located{p, source, static_cast<std::uint32_t>(r.piece)});
}

support::Result<std::optional<Located>> Locator::locate(line::SentLine n) {
  using None = std::optional<Located>;
  if (n == 0) return None();
  // Asking for the current sent line again needs no reading; only a smaller number restarts the
  // product.
  if (product_side_ == Side::closed || n < sent_) {
    auto opened = open_product_();
    if (!opened) return std::unexpected(std::move(opened.error()));
    product_ = std::move(*opened);
    product_lines_ = std::make_unique<produce::LineReader>(*product_);
    product_side_ = Side::open;
    read_ = sent_ = last_sent_ = 0;
  }
  if (product_side_ == Side::ended && n > sent_) return None();
  std::string line;
  while (sent_ < n) {
    auto more = product_line(line);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      product_side_ = Side::ended;
      return None();
    }
    ++read_;
    std::string_view body = line;
    if (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    std::string storage;
    if (!trimmed(cnc_gcode::gcode::decode(body, storage)).empty()) {
      ++sent_;
      last_sent_ = read_;
    }
  }
  const line::ProductLine p = last_sent_;
  if (!open_provenance_) return None(Located{p, p, 1});

  // The runs are read forward only, so a line before the current run needs a fresh stream.
  if (!provenance_open_ || (current_ && current_->first_line > p)) {
    auto opened = (*open_provenance_)();
    if (!opened) return std::unexpected(std::move(opened.error()));
    provenance_ = std::move(*opened);
    pending_.clear();
    provenance_eof_ = false;
    provenance_open_ = true;
    header_read_ = false;
    current_.reset();
  }
  if (current_ && current_->first_line <= p && p < current_->first_line + current_->count) return answer(*current_, p);
  if (!header_read_) {
    header_read_ = true;
    auto head = provenance_line();
    if (!head) return std::unexpected(std::move(head.error()));
    constexpr std::string_view opening = R"({"version":)";
    if (!*head || (*head)->size() <= 10 || !(*head)->starts_with(opening))
      return support::fail("not a provenance file");
    // For a header starting {"version":1,"runs" this leaves "1", the text up to the first comma.
    std::string_view rest = std::string_view(**head).substr(opening.size());
    rest = rest.substr(0, rest.find(','));
    auto version = number<std::uint32_t>(rest);
    if (!version) return support::fail("not a provenance file");
    if (*version > highest_version)
      return support::fail(fmt::format("provenance version {}, newer than {}", *version, highest_version));
  }
  while (true) {
    auto next = provenance_line();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return None();
    std::string_view text = trimmed(**next);
    while (!text.empty() && text.back() == ',') text.remove_suffix(1);
    // The closing "]}" does not start with "[", so it ends the search as not found, not as an
    // error.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return None();
    std::string_view inner = text.substr(1, text.size() - 2);
    std::uint64_t values[5];
    for (int i = 0; i < 5; ++i) {
      const auto comma = inner.find(',');
      const std::string_view field = trimmed(inner.substr(0, comma));
      auto v = number<std::uint64_t>(field);
      if (!v) return support::fail(fmt::format("not a run: {}", text));
      values[i] = *v;
      // A missing comma is fine only after the fifth value; a shorter record fails.
      if (comma == std::string_view::npos) {
        if (i < 4) return support::fail(fmt::format("not a run: {}", text));
        inner = {};
      } else {
        inner.remove_prefix(comma + 1);
      }
    }
    current_ = Run{values[0], values[1], values[2], values[3], values[4]};
    if (current_->first_line <= p && p < current_->first_line + current_->count) return answer(*current_, p);
  }
}

}  // namespace job_library::provenance
