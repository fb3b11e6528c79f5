/*
 * Connects the rotate and surface-correction stages to production and turns a stage's refusal into
 * the error the caller sees. One refusal slot, local to produce(), is shared: the stages get its
 * address, StopOnRefusal looks at it before passing bytes on, and produce() reads it at the end.
 * validate_product() runs that same produce() into a sink that counts bytes and hands them to
 * Estimating, which joins the blocks back into lines for the estimator.
 */
#include "job-library/stages.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "cnc-gcode/line.hpp"
#include "cnc-gcode/white_space.hpp"
#include "job-library/rotate.hpp"
#include "job-library/surface.hpp"

namespace job_library::produce {

namespace {

// Passes bytes on until a stage has refused the program; then fails, so that
// production stops at once and the refusal can be returned in its place.
class StopOnRefusal final : public Sink {
 public:
  StopOnRefusal(Sink& inner, const std::optional<JobError>& refusal) : inner_(inner), refusal_(refusal) {}
  support::Result<> write_all(std::string_view bytes) override {
    // This text does not reach the caller: produce() returns the refusal itself instead.
    if (refusal_) return support::fail("production was refused");
    return inner_.write_all(bytes);
  }
  support::Result<> flush() override {
    if (refusal_) return support::fail("production was refused");
    return inner_.flush();
  }

 private:
  Sink& inner_;
  // A reference, not a copy, because the slot is still empty when the sink is built and is filled
  // during the run.
  const std::optional<JobError>& refusal_;
};

// The makers hold `lookup` and `refusal` by reference, so both must outlive the returned object
// and the stages it builds.
StageMakers makers(const SurfaceMapLookup& lookup, std::optional<JobError>& refusal) {
  StageMakers m;
  m.rotate = [&refusal](const registry::RotateParams& p)
      -> std::expected<std::unique_ptr<line::Stage>, JobError> {
    // 45 degrees gives pi/4, so cosine and sine are both about 0.7071.
    const double radians = p.degrees * std::numbers::pi / 180;
    auto stage = std::make_unique<rotate::Rotate>(std::cos(radians), std::sin(radians), p.pivot);
    stage->report_refusal_to(&refusal);
    return stage;
  };
  m.surface_map = [&lookup, &refusal](const registry::SurfaceMapParams& p)
      -> std::expected<std::unique_ptr<line::Stage>, JobError> {
    std::optional<surface_map::SurfaceMap> map;
    // Calling an empty std::function would throw, so having no lookup at all counts as a missing
    // map.
    if (lookup) map = lookup(p.map);
    if (!map)
      return std::unexpected(
          JobError("surfaceMapMissing", "This surface map is no longer on the server. Probe again.")
              .with_text("map", p.map));
    auto surface = surface_map::Surface::make(*map);
    if (!surface) return std::unexpected(JobError::invalid_params("surfaceMap", surface_map::phrase(surface.error())));
    auto stage = std::make_unique<surface::SurfaceCorrection>(std::move(*surface), p.arc_tolerance);
    stage->report_refusal_to(&refusal);
    return stage;
  };
  return m;
}

}  // namespace

std::expected<Production, JobError> produce(const OpenSource& open_source, const schema::Analysis& analysis,
                                            const std::vector<schema::Operation>& operations,
                                            const SurfaceMapLookup& surface_map, Sink& sink,
                                            const ProvenanceSink& provenance) {
  std::optional<JobError> refusal;
  StopOnRefusal guarded(sink, refusal);
  auto made = produce(open_source, analysis, operations, makers(surface_map, refusal), guarded, provenance);
  // Looked at before `made`, which after a refusal may hold just the guard's write error. Other
  // failures, such as a missing map, leave the slot empty and come back in `made`.
  if (refusal) return std::unexpected(std::move(*refusal));
  return made;
}

// `buffer_` and `after_cr_` carry an unfinished line and a split CR LF from one call to the next.
// After "G1 X1\r", a write of "\nG1 X2" skips the LF and keeps "G1 X2" until its ending arrives.
std::size_t Estimating::write(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // An LF right after a CR (also across two writes) ends nothing more.
    if (after_cr_ && bytes[i] == '\n') {
      after_cr_ = false;
      ++i;
      continue;
    }
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      buffer_.append(bytes.substr(i));
      // Text has followed the CR by now. With the flag left set, an LF opening the next write
      // would be skipped and two lines would run together.
      after_cr_ = false;
      break;
    }
    buffer_.append(bytes.substr(i, end - i));
    after_cr_ = bytes[end] == '\r';
    end_line();
    i = end + 1;
  }
  return bytes.size();
}

// Blankness is judged on the decoded text, but the estimator gets the bytes as they came. A line
// of spaces is dropped, and the buffer is cleared for it too.
void Estimating::end_line() {
  if (buffer_.empty()) return;
  std::string storage;
  if (!cnc_gcode::text::trim(cnc_gcode::gcode::decode(buffer_, storage)).empty()) (void)estimator_.line(buffer_);
  buffer_.clear();
}

estimate::Estimate Estimating::finish() && {
  end_line();
  return std::move(estimator_).finish();
}

// The division rounds down: a limit of 1500000 bytes is shown as 1 MB.
JobError too_large(std::uint64_t size_limit, std::uint64_t size) {
  return JobError("tooLarge", fmt::format("This job's program would be larger than {} MB: repeat it fewer times, or "
                                          "correct it with a looser arc tolerance.",
                                          size_limit / (1024 * 1024)))
      .with_number("size", size);
}

std::expected<std::pair<Production, estimate::Estimate>, JobError> validate_product(
    const OpenSource& open_source, const schema::Analysis& analysis, const std::vector<schema::Operation>& operations,
    const SurfaceMapLookup& surface_map, const estimate::Limits& limits, std::uint64_t size_limit) {
  // Counts what passes into the estimator and stops production past the limit.
  class Bounded final : public Sink {
   public:
    Bounded(const estimate::Limits& limits, std::uint64_t limit) : inner(limits), limit(limit) {}
    support::Result<> write_all(std::string_view bytes) override {
      // Counted before the check, so the reported size includes the block that went over. A
      // product of exactly `limit` bytes passes.
      size += bytes.size();
      if (size > limit) return support::fail("the product passed its size limit");
      return inner.write_all(bytes);
    }
    support::Result<> flush() override { return inner.flush(); }
    Estimating inner;
    std::uint64_t limit;
    std::uint64_t size = 0;
  };
  Bounded sink(limits, size_limit);
  auto made = produce(open_source, analysis, operations, surface_map, sink, [](const provenance::Run&) {});
  // Must come before the check of `made`, which then holds no more than the failure raised by the
  // sink.
  if (sink.size > size_limit) return std::unexpected(too_large(size_limit, sink.size));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::pair{std::move(*made), std::move(sink.inner).finish()};
}

}  // namespace job_library::produce
