#pragma once
// The one-pass analysis of a newly stored program: its static analysis, its
// running time estimate and its line count, read through a 64 KiB buffer.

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

support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits);

}  // namespace job::work
