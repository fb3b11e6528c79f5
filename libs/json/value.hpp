#pragma once
// The one JSON value type of the system, with the full nlohmann header. Include
// "json/fwd.hpp" instead where only the name is needed.

#include <nlohmann/json.hpp>

#include "json/fwd.hpp"
