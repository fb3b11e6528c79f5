#pragma once
// Conversion of a version-1 record file of the history, which holds a run's
// record and trace but no job, to the current form.

#include <expected>
#include <string>

#include "json/fwd.hpp"

namespace history::store {

// The converted document, or why it cannot be converted ("it has no record",
// "its record: <reason>", "it has no trace"). Touches no file.
std::expected<json::Value, std::string> version_1_to_2(json::Value document);

}  // namespace history::store
