/*
 * Builds warning rows and one refusal. Every row goes through warning, which files the extras by
 * key; machine_coordinates_warning and too_many_lines put the same facts into the sentence and
 * into the keyed values.
 */
#include "job-library/line.hpp"

#include <fmt/format.h>

namespace job_library::line {

schema::Warning warning(std::string_view kind, std::string_view operation, Extras extras,
                        std::string message) {
  schema::Warning w;
  w.kind = std::string(kind);
  w.operation = std::string(operation);
  for (auto& [key, value] : extras) w.extra[key] = std::move(value);
  w.message = std::move(message);
  return w;
}

schema::Warning machine_coordinates_warning(std::string_view operation, const Tally& tally,
                                            std::string_view verb) {
  const std::uint64_t line = tally.first ? tally.first->first : 0;
  const std::string text = tally.first ? tally.first->second : std::string();
  Extras extras;
  extras.emplace_back("count", json::Value(tally.count));
  extras.emplace_back("line", json::Value(line));
  extras.emplace_back("text", json::Value(text));
  return warning("machineCoordinates", operation, std::move(extras),
                 fmt::format("Line {} ({}) is in machine coordinates: it is not {}. Check it does not "
                             "pass over another piece.",
                             line, text, verb));
}

error::JobError too_many_lines(const Line& in, std::string_view shown, std::uint64_t lines) {
  const std::string where = in.kind == link_line ? fmt::format("The link after piece {} ({})", in.piece, shown)
                                                 : fmt::format("Line {} ({})", in.source_line, shown);
  return error::JobError("tooManyLines",
                         fmt::format("{} would become {} lines of the program; one line may become at most {}. "
                                     "Check its coordinates.",
                                     where, lines, expansion_limit))
      .with_value("line", json::Value(in.kind == link_line ? 0 : in.source_line))
      .with_text("text", shown)
      .with_number("lines", lines)
      .with_number("limit", expansion_limit);
}

}  // namespace job_library::line
