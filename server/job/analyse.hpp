#pragma once
// The analysis of a newly stored program: its static analysis, its running
// time estimate and its line count, read through a 64 KiB buffer. On a
// large program both run in pieces on other threads (the blocking pool when
// there is one), from one parse of each line, while this thread counts the
// lines; the result is the same, to the bit, as one made in a single pass.

#include <cstdint>
#include <memory>
#include <optional>

#include "job-library/estimate/estimate.hpp"
#include "job-library/error.hpp"
#include "job-library/produce.hpp"
#include "job-library/schema.hpp"
#include "server/programs/store.hpp"
#include "support/error.hpp"

namespace job::work {

struct Analysed {
  job_library::schema::Analysis analysis;
  job_library::estimate::Estimate estimate;
  std::uint64_t lines = 0;
  // The lines the controller's sender takes from the program: those not
  // blank once decoded, and the wait line it adds (the count its load makes).
  std::uint64_t sender_lines = 0;
  // Set when a line of the program is refused; reading stopped there.
  std::optional<job_library::error::JobError> refusal;
};

struct AnalyseOptions {
  // The bytes of a piece; a program of less than two pieces is analysed in
  // one pass. The pieces held at once hold the records of their lines (about
  // 2.5 MiB a piece of 1 MiB); a piece is taken once the lines' reader has
  // passed its end, and held until the estimate has taken its records.
  std::uint64_t piece_bytes = 1u << 20;
  // Threads for the pieces; 0: the usable cores less one. None (a machine
  // of one core): one pass.
  unsigned helpers = 0;
  // When the program is analysed in one pass (not in pieces): threads that
  // parse the lines ahead of it, in stretches of `stretch_bytes`; 0: up to
  // 3, for a program of more than two stretches. 1: the pass parses each
  // line itself.
  unsigned parsers = 0;
  std::uint64_t stretch_bytes = 32u << 10;
  // When given, set to how many pieces of the estimate ran again from their
  // true start because the start they were guessed to have was not it.
  std::size_t* pieces_run_again = nullptr;
  // The same for the static analysis: how many pieces' analyses were read
  // again from their true start.
  std::size_t* analyses_read_again = nullptr;
  // When given, set to whether the pieces gave the analysis; false when it
  // was made in one pass, as it is for a small program, or after the pieces
  // could not give it.
  bool* made_in_pieces = nullptr;
};

// The bytes of a program to analyse: readers from any byte offset, each on
// its own and usable on any thread.
class ProgramBytes {
 public:
  virtual ~ProgramBytes() = default;
  virtual support::Result<std::unique_ptr<job_library::produce::ByteReader>> open(std::uint64_t offset) const = 0;
  // The program's size, or the most it can be; none when not known.
  virtual std::optional<std::uint64_t> size_bound() const = 0;
};

support::Result<Analysed> analyse(const ProgramBytes& program, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options = {});
support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options = {});

// An analysis made before the program was handed on (while it arrived), with
// the limits its estimate was made for.
struct Early {
  job_library::estimate::Limits limits;
  Analysed analysed;
};

// The analysis of a stored program for `limits`: the early one when there is
// one made for the same limits (it is taken), else a new one.
support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits,
                                  std::shared_ptr<Early> early);

}  // namespace job::work
