#pragma once
// The one JSON value type of the system, with the full nlohmann header. Include
// "json/fwd.hpp" instead where only the name is needed.
//
// Print values with json::to_compact / json::to_pretty (json/write.hpp), never
// with Value::dump, whose float forms and key handling are not this system's.

#include <cmath>

#include <nlohmann/json.hpp>

#include "json/fwd.hpp"

namespace json {

// A float as a value: a float that is not finite cannot be held and becomes null.
inline Value float_value(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

}  // namespace json
