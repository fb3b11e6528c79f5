#pragma once
// Evaluation of parsed expressions against a scope of variables, and the
// built-in functions that expressions can call. The scope is only read.

#include <optional>
#include <string_view>
#include <vector>

#include "cnc-gcode/expression/parser.hpp"
#include "cnc-gcode/expression/value.hpp"

namespace cnc_gcode::expression::value {

// What evaluations may still allocate or walk, counted approximately in bytes.
// One budget can be shared by all evaluations of a line, so that a line with
// many expressions costs no more than one with a single large one.
class Budget {
 public:
  explicit Budget(std::size_t bytes);
  // Takes `bytes` from what is left; false, leaving nothing, when that is not enough.
  bool charge(std::size_t bytes);

 private:
  std::size_t left_;
};

// The value of an expression, or nothing when it cannot be evaluated (unknown
// name, unsupported form, failing built-in, or past one of the bounds).
std::optional<Value> evaluate(const parser::Expr& expr, const Object& scope);
// The same, drawing on a shared budget.
std::optional<Value> evaluate(const parser::Expr& expr, const Object& scope, Budget& budget);

enum class Ordering { less, equal, greater, unordered };
// The order of the relational operators: texts by UTF-16 code units, anything
// else as numbers (NaN is unordered).
Ordering compare(const Value& a, const Value& b);

enum class BitwiseOp { And, Or, Xor };
// The 32-bit operation on ToUint32 of both numbers, read back as signed.
Value bitwise(const Value& a, const Value& b, BitwiseOp op);

// A call of a built-in; nothing when the call fails.
std::optional<Value> call_native(const NativeFunction& fn, const std::vector<Value>& args);

// The global names that stand when the scope does not define them: Math, JSON,
// Date, Number, String, Boolean, parseInt, parseFloat. Nothing for any other name.
std::optional<Value> global(std::string_view name);
// The same, borrowed from constants that live as long as the program.
const Value* global_constant(std::string_view name);

}  // namespace cnc_gcode::expression::value
