#pragma once
// Production with its whole stage chain: the rotate and surface-correction
// stages built from a recipe's operations (a surface map looked up by its
// name), and validation, which runs the same production into the run-time
// estimator instead of a file to learn the description, the warnings and the
// run time without keeping the product.

#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job-library/estimate/machine.hpp"
#include "job-library/produce.hpp"
#include "job-library/surface_map.hpp"

namespace job_library::produce {

// The stored surface map of that name (its fingerprint), or none.
using SurfaceMapLookup = std::function<std::optional<surface_map::SurfaceMap>(std::string_view name)>;

// The product of `operations` over the source, written to `sink`, through a
// rotate stage and a surface-correction stage where the recipe asks for them.
// A surfaceMap operation whose map is gone gives "surfaceMapMissing", one whose
// map cannot give heights "invalidParams"; both before any byte is written.
// A rotation that would have to invent a coordinate gives the refusal of its
// first such line, and production stops there.
std::expected<Production, JobError> produce(const OpenSource& open_source, const schema::Analysis& analysis,
                                            const std::vector<schema::Operation>& operations,
                                            const SurfaceMapLookup& surface_map, Sink& sink,
                                            const ProvenanceSink& provenance);

// A sink that estimates the program written into it, line by line.
class Estimating final : public Sink {
 public:
  explicit Estimating(const estimate::Limits& limits) : estimator_(limits) {}

  support::Result<> write_all(std::string_view bytes) override {
    write(bytes);
    return {};
  }
  support::Result<> flush() override { return {}; }

  // Takes every byte; a line ends at LF, CR or CR LF and, unless blank, is
  // given to the estimator. Returns the count of bytes.
  std::size_t write(std::string_view bytes);
  // Gives a last line without an ending to the estimator and ends the estimate.
  estimate::Estimate finish() &&;

 private:
  void end_line();

  estimate::Estimator estimator_;
  std::string buffer_;
  bool after_cr_ = false;
};

// Production into the estimator: the description, checksum, counts and
// warnings of the product that `produce` would write, with its estimate. It
// stops with "tooLarge" as soon as the product passes `size_limit` bytes, so
// a check never runs longer than the largest product it could accept.
std::expected<std::pair<Production, estimate::Estimate>, JobError> validate_product(
    const OpenSource& open_source, const schema::Analysis& analysis, const std::vector<schema::Operation>& operations,
    const SurfaceMapLookup& surface_map, const estimate::Limits& limits,
    std::uint64_t size_limit = std::numeric_limits<std::uint64_t>::max());

// "tooLarge": the product would pass `size_limit` bytes; `size` is what was
// made of it when it was stopped or ended.
JobError too_large(std::uint64_t size_limit, std::uint64_t size);

}  // namespace job_library::produce
