/*
 * Words each expression bound for the user and keeps, for each thread, the chain of live watches
 * that record refusals. A watch puts itself on top when built and puts the former top back when
 * destroyed, so watches must end in the reverse order of their creation.
 */
#include "cnc-gcode/expression/limits.hpp"

namespace cnc_gcode::expression::limits {
namespace {

thread_local Watch* current = nullptr;

}  // namespace

std::string_view describe(Bound bound) {
  switch (bound) {
    case Bound::parse_depth: return "the expression nests deeper than 256 parser levels (about 85 parentheses)";
    case Bound::tree_height: return "the expression is more than 256 operators or members deep";
    case Bound::value_depth: return "a value would nest deeper than 128 levels";
    case Bound::array_index: return "an assignment would extend an array past index 65535";
    case Bound::object_entries: return "an object or the variables would hold more than 4096 entries";
    case Bound::string_bytes: return "a string would be longer than 1 MiB";
    case Bound::line_growth: return "the values would make the line longer by more than 1 MiB";
    case Bound::evaluation_bytes: return "the expressions of the line would use more than 32 MiB";
    case Bound::scope_bytes: return "the variables would take more than 16 MiB";
  }
  return "an expression passed a bound";
}

Watch::Watch() : outer_(current) { current = this; }

Watch::~Watch() { current = outer_; }

bool refuse(Bound bound) {
  // The first note stays: if string_bytes refuses and then tree_height, first() still gives
  // string_bytes.
  if (current && !current->first_) current->first_ = bound;
  return false;
}

}  // namespace cnc_gcode::expression::limits
