#pragma once
// What producing a job's program needs, and the three ways of producing it:
// into the program store with its runs file, into given writers, and into the
// estimator alone. All of them block and run on the blocking pool.

#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "job-library/estimate/estimate.hpp"
#include "job-library/produce.hpp"
#include "job-library/schema.hpp"
#include "server/job/store.hpp"
#include "server/programs/store.hpp"

namespace job {

using job_library::error::JobError;
using job_library::produce::Production;

struct RecipeInput {
  job_library::schema::Analysis analysis;
  job_library::schema::Recipe recipe;
  programs::StoredProgram program;
  std::shared_ptr<JobStore> jobs;

  // The product into `product` and, when given, its runs file into `runs`.
  std::expected<Production, JobError> stream(job_library::produce::Sink& product,
                                             job_library::produce::Sink* runs) const;
  // The product stored beside its runs file; `expected` is the checksum the app saw.
  std::expected<programs::PinRef, JobError> write(programs::ProgramStore& store, std::string_view expected) const;
  std::expected<std::pair<Production, job_library::estimate::Estimate>, JobError> validate(
      const job_library::estimate::Limits& limits,
      const std::optional<job_library::estimate::Estimate>& source_estimate,
      std::uint64_t size_limit = std::numeric_limits<std::uint64_t>::max()) const;
};

}  // namespace job
