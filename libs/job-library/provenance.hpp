#pragma once
// Provenance: the small file kept beside a product that maps its lines back to
// pieces and source lines, one run per line, and the locator that answers for
// the n-th line the sender sent which product line, piece and source line that was.
//
// The file: {"version":1,"runs":[ then, for each run, a separator ("," before
// all but the first), LF and [first,count,piece,source,step]; then LF ]} LF.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "job-library/line.hpp"
#include "job-library/produce.hpp"

namespace job_library::provenance {

inline constexpr std::uint32_t highest_version = 1;
inline constexpr std::string_view header = R"({"version":1,"runs":[)";
inline constexpr std::string_view trailer = "\n]}\n";

// Writes the file while production runs: the header at once, each run as it
// comes, the trailer at the end. Keeps its first error and writes nothing after it.
class FileWriter {
 public:
  explicit FileWriter(produce::Sink& sink);
  void run(const Run& r);
  // The trailer and a flush; the first error met, if any.
  support::Result<> finish();
  produce::ProvenanceSink callable();

 private:
  void put(std::string_view bytes);
  produce::Sink& sink_;
  bool first_ = true;
  std::optional<support::Error> error_;
};

struct Located {
  line::ProductLine product_line = 0;
  line::SourceLine source_line = 0;
  std::uint32_t piece = 0;
  friend bool operator==(const Located&, const Located&) = default;
};

class Locator {
 public:
  // Without a provenance opener every product line is its own source line in piece 1.
  Locator(produce::OpenSource product, std::optional<produce::OpenSource> provenance);

  // The n-th sent line (non-blank product lines, from 1); none when not found.
  support::Result<std::optional<Located>> locate(line::SentLine n);

 private:
  enum class Side : std::uint8_t { closed, open, ended };
  support::Result<bool> product_line(std::string& line);
  support::Result<std::optional<std::string>> provenance_line();
  support::Result<std::optional<Located>> answer(const Run& r, line::ProductLine p) const;

  produce::OpenSource open_product_;
  std::optional<produce::OpenSource> open_provenance_;

  std::unique_ptr<produce::ByteReader> product_;
  std::unique_ptr<produce::LineReader> product_lines_;
  Side product_side_ = Side::closed;
  line::ProductLine read_ = 0;
  line::SentLine sent_ = 0;
  line::ProductLine last_sent_ = 0;

  std::unique_ptr<produce::ByteReader> provenance_;
  std::string pending_;  // bytes read past the current provenance line
  bool provenance_eof_ = false;
  bool provenance_open_ = false;
  bool header_read_ = false;
  std::optional<Run> current_;
};

}  // namespace job_library::provenance
