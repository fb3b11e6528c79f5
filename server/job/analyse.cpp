#include "server/job/analyse.hpp"

#include "cnc-gcode/white_space.hpp"
#include "job-library/analysis.hpp"
#include "job-library/estimate/machine.hpp"
#include "job-library/produce.hpp"
#include "job-library/text.hpp"
#include "server/programs/reader.hpp"

namespace job::work {

support::Result<Analysed> analyse(const programs::StoredProgram& program, const job_library::estimate::Limits& limits) {
  auto opened = programs::file_opener(program.path())();
  if (!opened) return support::fail(std::move(opened.error()));
  // The line reader ends lines at LF, CR or CR LF across reads, as the store counts them.
  job_library::produce::LineReader reader(**opened);
  job_library::analysis::Pass pass;
  job_library::estimate::Estimator estimator(limits);
  job_library::text::Parsed parsed;
  std::string_view line;
  std::uint64_t number = 0;
  std::uint64_t non_blank = 0;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return support::fail(std::move(more.error()));
    if (!*more) break;
    ++number;
    // Neither the analysis nor the estimate reads tokens.
    parsed.assign_words(job_library::produce::without_ending(line));
    if (!cnc_gcode::text::trim(parsed.text).empty()) ++non_blank;
    pass.line(number, parsed);
    if (pass.refusal()) break;
    if (!parsed.code.empty()) estimator.parsed_line(parsed);
  }
  auto refusal = pass.refusal();
  return Analysed{std::move(pass).finish(), std::move(estimator).finish(), number, non_blank + 1, std::move(refusal)};
}

}  // namespace job::work
