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

}  // namespace job_library::line
