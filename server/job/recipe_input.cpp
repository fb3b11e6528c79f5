/*
 * Runs a job's recipe over its stored program and hands the product to given sinks, to the program
 * store or to the estimator. `stream` feeds the product to one sink and turns each reported run
 * into a line of JSON for the other. `write` calls `stream` from inside the store's producer
 * callback, through two small adapters, and turns the store's errors into job errors. `validate`
 * goes to the producing library directly, since it needs no runs file.
 */
#include "server/job/recipe_input.hpp"

#include "job-library/provenance.hpp"
#include "job-library/stages.hpp"
#include "server/programs/reader.hpp"

namespace job {

namespace produce = job_library::produce;

namespace {

constexpr std::string_view mismatch_text = "The program prepared is not the one you saw. Nothing was sent.";

JobError runs_failed(const support::Error& e) {
  return JobError("unreadable", "The program cannot be read: " + e.chain() + ".");
}

JobError not_written(std::string_view why) {
  return JobError("unreadable", "The program cannot be written: " + std::string(why) + ".");
}

// The product's bytes into the store's hashing writer.
class HashingSink final : public produce::Sink {
 public:
  explicit HashingSink(programs::Hashing& h) : h_(h) {}
  support::Result<> write_all(std::string_view bytes) override { return h_.write(bytes); }
  support::Result<> flush() override { return {}; }

 private:
  programs::Hashing& h_;
};

// The runs file's bytes into the store's lazy writer. Flushes are passed on here, because `stream`
// flushes the runs after the trailer.
class LazySink final : public produce::Sink {
 public:
  explicit LazySink(programs::Lazy& l) : l_(l) {}
  support::Result<> write_all(std::string_view bytes) override { return l_.write(bytes); }
  support::Result<> flush() override { return l_.flush(); }

 private:
  programs::Lazy& l_;
};

// Takes every write and reports success, for a production made just for its result and its errors.
class Discard final : public produce::Sink {
 public:
  support::Result<> write_all(std::string_view) override { return {}; }
  support::Result<> flush() override { return {}; }
};

// The shared pointer is captured by value, so the job store lives as long as the callback does.
produce::SurfaceMapLookup lookup(const std::shared_ptr<JobStore>& jobs) {
  return [jobs](std::string_view name) { return jobs->map(name); };
}

}  // namespace

std::expected<Production, JobError> RecipeInput::stream(produce::Sink& product, produce::Sink* runs) const {
  // The header goes out before production starts, so a runs sink that fails at once costs no work
  // on the product.
  if (runs)
    if (auto r = runs->write_all(job_library::provenance::header); !r) return std::unexpected(runs_failed(r.error()));
  // The run callback returns nothing and so cannot stop production. The first write failure is
  // held here, later runs are skipped, and the error is returned once the product is through.
  std::optional<support::Error> failure;
  bool first = true;
  auto sink = [&](const job_library::provenance::Run& run) {
    if (!runs || failure) return;
    // The comma stands before every run but the first, so none trails: "\n[1,5,0,1,0]" is followed
    // by ",\n[6,2,0,6,0]".
    std::string line = first ? "\n[" : ",\n[";
    first = false;
    line += std::to_string(run.first_line) + "," + std::to_string(run.count) + "," + std::to_string(run.piece) + "," +
            std::to_string(run.source_line) + "," + std::to_string(run.step) + "]";
    if (auto r = runs->write_all(line); !r) failure = std::move(r.error());
  };
  auto made = produce::produce(programs::file_opener(program.path()), analysis, recipe.operations, lookup(jobs),
                               product, sink);
  if (!made) return made;
  if (runs) {
    // Checked before the trailer, so that a runs file with a gap is not closed as if it were
    // whole.
    if (failure) return std::unexpected(runs_failed(*failure));
    if (auto r = runs->write_all(job_library::provenance::trailer); !r) return std::unexpected(runs_failed(r.error()));
    if (auto r = runs->flush(); !r) return std::unexpected(runs_failed(r.error()));
  }
  return made;
}

std::expected<programs::PinRef, JobError> RecipeInput::write(programs::ProgramStore& store,
                                                             std::string_view expected) const {
  // Without operations the source is the product, and its existing pin is returned with nothing
  // stored. The comparison is exact, so a checksum in upper case is refused here.
  if (recipe.operations.empty()) {
    if (expected == program.pin()->hash()) return program.pin();
    return std::unexpected(JobError("checksumMismatch", std::string(mismatch_text)));
  }
  // The callback can return only a support::Error, which has no job error code. The whole JobError
  // is kept here for the Io case below.
  std::optional<JobError> production_error;
  auto producer = [&](programs::Hashing& h, programs::Lazy& l) -> support::Result<> {
    HashingSink product(h);
    LazySink runs(l);
    auto made = stream(product, &runs);
    if (made) return {};
    production_error = made.error();
    return support::fail(made.error().message());
  };
  auto stored = store.store(producer, programs::product_limit, expected);
  if (stored) return std::move(*stored);
  using Kind = programs::StoreError::Kind;
  const auto& e = stored.error();
  switch (e.kind) {
    case Kind::Changed: return std::unexpected(JobError("checksumMismatch", std::string(mismatch_text)));
    case Kind::Empty:
    case Kind::TooLarge: return std::unexpected(not_written(e.text()));
    case Kind::Io:
      // When this is set the failure began in `stream`, and its own code and message go out
      // unchanged.
      if (production_error) return std::unexpected(*production_error);
      return std::unexpected(not_written(e.io.chain()));
  }
  return std::unexpected(not_written(e.text()));
}

std::expected<std::pair<Production, job_library::estimate::Estimate>, JobError> RecipeInput::validate(
    const job_library::estimate::Limits& limits,
    const std::optional<job_library::estimate::Estimate>& source_estimate, std::uint64_t size_limit) const {
  // The estimate at hand is reused, and the program is produced once more only to obtain its
  // Production.
  if (source_estimate && recipe.operations.empty()) {
    Discard discard;
    auto made = produce::produce(programs::file_opener(program.path()), analysis, recipe.operations, lookup(jobs),
                                 discard, [](const job_library::provenance::Run&) {});
    if (!made) return std::unexpected(made.error());
    return std::pair(std::move(*made), *source_estimate);
  }
  return produce::validate_product(programs::file_opener(program.path()), analysis, recipe.operations, lookup(jobs),
                                   limits, size_limit);
}

}  // namespace job
