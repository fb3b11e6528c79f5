#pragma once
// The grid path of production: the source repeated once per kept cell, each
// piece shifted to its cell, a link after every piece, the program end held
// back and written once at the very end, and the grid's warnings.

#include <expected>
#include <vector>

#include "job-library/produce.hpp"

namespace job_library::grid {

// Writes every piece and link through `stages` into `writer`, then the
// held-back program-end line; gives the grid's warnings.
std::expected<std::vector<schema::Warning>, error::JobError> run(const std::vector<registry::Cell>& cells,
                                                                 const registry::GridParams& params,
                                                                 const schema::Analysis& analysis,
                                                                 const produce::OpenSource& open_source,
                                                                 line::Stages& stages, produce::Writer& writer);

// The cells with their offsets: ((column - 1) * pitch x, (row - 1) * pitch y).
std::vector<produce::PlacedCell> placed(const std::vector<registry::Cell>& cells, const registry::GridParams& params);

}  // namespace job_library::grid
