#pragma once
// The JSON value type by name only. A value keeps the kind of its number
// (unsigned, negative or float) and holds objects as maps ordered by the bytes
// of their keys, so printing an object lists its keys in ascending byte order.

#include <nlohmann/json_fwd.hpp>

namespace json {
using Value = nlohmann::json;
}  // namespace json
