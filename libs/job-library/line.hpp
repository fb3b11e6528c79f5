#pragma once
// The stage chain of production: the record that travels through it, the
// interface every stage implements, the tallies kept for warnings and the
// builders of warning rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job-library/error.hpp"
#include "job-library/schema.hpp"

namespace job_library::line {

// Physical lines of the source program, from 1; every line counts.
using SourceLine = std::uint64_t;
// Lines of the product, from 1, in the order production writes them.
using ProductLine = std::uint64_t;
// The n-th line the sender sends: product lines that are not blank, from 1.
using SentLine = std::uint64_t;

enum Kind : std::uint32_t {
  piece_line = 0,  // a line of a piece, taken from the source
  link_line = 1,   // a line production writes between pieces and after the last
  end_line = 2,    // the program-end line held back and written once, last
};

// One line on its way to the product; moved from stage to stage.
struct Line {
  // The bytes without a line ending; a line passed on unchanged keeps the
  // source's bytes, which may be Latin-1.
  std::string text;
  std::uint32_t kind = piece_line;
  // From 1; a link line carries the piece it follows, the end line the last piece.
  std::uint32_t piece = 1;
  // Means nothing on a link line.
  SourceLine source_line = 0;

  friend bool operator==(const Line&, const Line&) = default;
};

class Stage {
 public:
  virtual ~Stage() = default;
  // Appends what becomes of `line` to `out` (given empty): nothing, the line,
  // or several lines, each with the kind, piece and source line of `line`.
  virtual void push(Line line, std::vector<Line>& out) = 0;
  // Called once, after the last line: the stage's warning rows, in order.
  virtual std::vector<schema::Warning> warnings() = 0;
};

using Stages = std::vector<std::unique_ptr<Stage>>;

// How many lines of one sort were seen, and the first of them.
struct Tally {
  std::uint64_t count = 0;
  std::optional<std::pair<std::uint64_t, std::string>> first;

  void add(std::uint64_t line, std::string_view text) {
    if (count++ == 0) first.emplace(line, std::string(text));
  }

  friend bool operator==(const Tally&, const Tally&) = default;
};

using Extras = std::vector<std::pair<std::string, json::Value>>;

// A warning row with its operation; of two extras with one key the later stays.
schema::Warning warning(std::string_view kind, std::string_view operation, Extras extras,
                        std::string message);

// "machineCoordinates" with `count`, `line` and `text`: "Line 4 (G53 G0 Z-5) is
// in machine coordinates: it is not <verb>. Check it does not pass over another
// piece."
schema::Warning machine_coordinates_warning(std::string_view operation, const Tally& tally,
                                            std::string_view verb);

// The most lines one line may become in the product (an arc cut into
// segments, a move cut to follow a surface). A real workshop line becomes a
// few thousand at most (a 2 m circle at the finest arc tolerance, a 4 m move
// over a 1 mm probe grid); more means a coordinate far off the machine, and a
// product of millions of lines from one of them.
inline constexpr std::uint64_t expansion_limit = 100'000;

// The refusal "tooManyLines" of the line `in` (its text `shown`), which would
// become `lines` lines.
error::JobError too_many_lines(const Line& in, std::string_view shown, std::uint64_t lines);

}  // namespace job_library::line
