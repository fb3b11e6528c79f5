#pragma once
// Bounds on what one expression may cost. Programs, macros and watched files are
// outside input; without these a short line could exhaust the memory or the stack
// of the controller thread. Past any bound the expression simply gives no result,
// exactly like an expression that cannot be evaluated; which bound it was is
// noted (see Watch below), so that the line can be reported to the user.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cnc_gcode::expression::limits {

// Parser recursion: every assignment-level expression, unary operator, primary
// and right operand of a binary operator takes one level; a pair of
// parentheses takes three, so about 85 may nest.
inline constexpr int kMaxParseDepth = 256;

// Height of a parsed tree (also reached by long left-associative chains such as
// a+b+c+... and long member chains a.b.c...). Evaluation recurses along it.
inline constexpr int kMaxTreeHeight = 256;

// How deeply values may nest (arrays in arrays, objects in objects, a bound
// method's receiver), and so also the longest assignment path.
inline constexpr int kMaxValueDepth = 128;

// The largest array index an assignment may create or extend to.
inline constexpr std::size_t kMaxArrayIndex = 65535;

// The most entries an assignment may leave in one object, the scope included.
// Names are looked up one by one, so this also keeps each lookup short.
inline constexpr std::size_t kMaxObjectEntries = 4096;

// The longest string, in bytes, that the language produces.
inline constexpr std::size_t kMaxStringBytes = std::size_t{1} << 20;

// What the expressions of one line may allocate or walk in all (copies read
// from the scope, strings, arrays and objects they build, texts they count),
// counted approximately in bytes.
inline constexpr std::size_t kMaxEvaluationBytes = std::size_t{32} << 20;

// The approximate size of the whole scope that an assignment may leave behind.
inline constexpr std::size_t kMaxScopeBytes = std::size_t{16} << 20;

// The bounds, for telling the user which one refused a line.
enum class Bound : std::uint8_t {
  parse_depth,       // kMaxParseDepth
  tree_height,       // kMaxTreeHeight
  value_depth,       // kMaxValueDepth
  array_index,       // kMaxArrayIndex
  object_entries,    // kMaxObjectEntries
  string_bytes,      // kMaxStringBytes
  line_growth,       // what the values may add to a line: kMaxStringBytes
  evaluation_bytes,  // kMaxEvaluationBytes
  scope_bytes,       // kMaxScopeBytes
};

// One sentence naming the bound and its figure, for a warning.
std::string_view describe(Bound bound);

// Notes the bounds that refuse while it is alive, on this thread. The bounds
// are checked deep inside the tokenizer, the evaluator and the helpers that
// print values, none of which has a way back to the line being expanded other
// than their plain failure; a refusal is only ever reported, never acted on,
// so a note kept beside the call is enough. Watches nest: the innermost one
// takes the notes.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The first bound that refused since the watch began.
  std::optional<Bound> first() const { return first_; }

 private:
  friend bool refuse(Bound bound);
  std::optional<Bound> first_;
  Watch* outer_;
};

// Notes that `bound` refused; does nothing when no watch is alive. Returns
// false, so that a check can read `if (past) return refused(Bound::...)`.
bool refuse(Bound bound);

}  // namespace cnc_gcode::expression::limits
