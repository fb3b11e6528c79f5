#pragma once
// The one-pass analysis of a newly stored program: its static analysis, its
// running time estimate and its line count, read through a 64 KiB buffer.
// On a large program the estimate's planner runs in pieces on other threads
// (the blocking pool when there is one) while the analysis reads on; the
// estimate is the same, to the bit, as one made in a single pass.

#include <cstdint>
#include <optional>

#include "job-library/estimate/estimate.hpp"
#include "job-library/error.hpp"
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
  // The bytes of a piece of the estimate; a program of less than two pieces
  // is estimated in the one pass.
  std::uint64_t piece_bytes = 2u << 20;
  // Threads for the pieces; 0: the usable cores less one. 1 or less: one pass.
  unsigned helpers = 0;
};

support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits,
                                  const AnalyseOptions& options = {});

}  // namespace job::work
