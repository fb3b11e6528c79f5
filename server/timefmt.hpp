#pragma once
// Times inside the program are milliseconds since the Unix epoch, UTC. As text
// they are ISO 8601 with exactly three decimals of seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timefmt {

// YYYY-MM-DDTHH:MM:SS.mmmZ; a time outside years -9999..9999 gives the epoch text.
std::string iso(std::int64_t ms);

// The wall clock in whole milliseconds.
std::int64_t now_ms();

// A complete RFC 3339 date-time (any offset) to milliseconds, or none.
std::optional<std::int64_t> parse_iso(std::string_view text);

}  // namespace timefmt
