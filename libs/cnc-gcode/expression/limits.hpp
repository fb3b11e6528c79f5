#pragma once
// Bounds on what one expression may cost. Programs, macros and watched files are
// outside input; without these a short line could exhaust the memory or the stack
// of the controller thread. Past any bound the expression simply gives no result,
// exactly like an expression that cannot be evaluated.

#include <cstddef>

namespace cnc_gcode::expression::limits {

// Parser recursion: every unary operator, every primary and every right operand
// of ** takes one level; a pair of parentheses takes two.
inline constexpr int kMaxParseDepth = 256;

// Height of a parsed tree (also reached by long left-associative chains such as
// a+b+c+... and long member chains a.b.c...). Evaluation recurses along it.
inline constexpr int kMaxTreeHeight = 256;

// How deeply values may nest (arrays in arrays, objects in objects, a bound
// method's receiver), and so also the longest assignment path.
inline constexpr int kMaxValueDepth = 128;

// The largest array index an assignment may create or extend to.
inline constexpr std::size_t kMaxArrayIndex = 65535;

// The longest string, in bytes, that the language produces.
inline constexpr std::size_t kMaxStringBytes = std::size_t{1} << 20;

// What one evaluation may allocate in all (copies read from the scope, strings,
// arrays and objects it builds), counted approximately in bytes.
inline constexpr std::size_t kMaxEvaluationBytes = std::size_t{32} << 20;

// The approximate size of the whole scope that an assignment may leave behind.
inline constexpr std::size_t kMaxScopeBytes = std::size_t{16} << 20;

}  // namespace cnc_gcode::expression::limits
