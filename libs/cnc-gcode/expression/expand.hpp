#pragma once
// The two line-level entry points of the expression language: the assignments
// of a % line, and the bracketed expressions inside a G-code line. Both work on
// a scope that the caller keeps from line to line, and neither ever fails:
// what cannot be parsed or evaluated is left alone. Both tell the first of the
// resource bounds that refused an expression of the line, if one did, since
// such a line goes on unexpanded and the user should hear why.

#include <optional>
#include <string>
#include <string_view>

#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/value.hpp"

namespace cnc_gcode::expression {

// Runs the assignments of the expression text of a % line (x = 1, a.b += 2,
// several separated by commas) on the scope. Elements that are not assignments
// are skipped without being evaluated. Returns the first bound that refused.
std::optional<limits::Bound> assign(std::string_view text, Object& scope);

// The line with each bracketed expression replaced by the text of its value.
// An expression that does not parse, fails or is undefined stays as written,
// brackets included; brackets do not nest; "[]" stays.
std::string translate(std::string_view line, const Object& scope);
// The same, setting `refused` to the first bound that refused (or to nothing).
std::string translate(std::string_view line, const Object& scope, std::optional<limits::Bound>& refused);

}  // namespace cnc_gcode::expression
