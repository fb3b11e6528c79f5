#pragma once
// Turns the text of an expression into a tree: a tokenizer and a
// recursive-descent parser for a subset of JavaScript expressions. The grammar
// accepts more than the evaluator computes (functions, new, ++, typeof, **,
// shifts, in, instanceof …); those parse and then fail when evaluated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cnc-gcode/expression/value.hpp"

namespace cnc_gcode::expression::parser {

struct TemplatePart {
  enum class Kind { Text, Substitution };
  Kind kind;
  // Text: the characters with escapes applied. Substitution: the source text
  // between "${" and its matching "}", not yet tokenized.
  std::string text;
  friend bool operator==(const TemplatePart&, const TemplatePart&) = default;
};

struct Token {
  enum class Kind { Number, String, Template, Identifier, Punctuator };
  Kind kind;
  double number = 0;                 // Number
  std::string text;                  // String contents, Identifier name, Punctuator text
  std::vector<TemplatePart> parts;   // Template

  bool is_punctuator(std::string_view p) const { return kind == Kind::Punctuator && text == p; }
  bool is_identifier(std::string_view n) const { return kind == Kind::Identifier && text == n; }
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Literal { Value value; };
struct Identifier { std::string name; };
struct This {};
struct ArrayLiteral { std::vector<Expr> elements; };
struct ObjectLiteral {
  std::vector<std::string> keys;  // in source order, duplicates kept
  std::vector<Expr> values;       // one per key
};
struct Unary { std::string_view op; ExprPtr operand; };
struct Binary { std::string_view op; ExprPtr left; ExprPtr right; };
struct Conditional { ExprPtr test; ExprPtr consequent; ExprPtr alternate; };
struct Member {
  ExprPtr object;
  std::optional<std::string> name;  // after "."
  ExprPtr computed;                 // between "[" and "]" when there is no name
};
struct Call { ExprPtr callee; std::vector<Expr> arguments; };
struct Template {
  std::vector<std::string> texts;   // one more than the expressions
  std::vector<Expr> expressions;
};
struct Assign { std::string_view op; ExprPtr target; ExprPtr value; };
struct Sequence { std::vector<Expr> expressions; };
struct Unsupported {};

struct Expr {
  using Node = std::variant<Literal, Identifier, This, ArrayLiteral, ObjectLiteral, Unary, Binary,
                            Conditional, Member, Call, Template, Assign, Sequence, Unsupported>;
  Node node;
  // Levels of nesting of this tree: 1 for a node without children.
  int height = 1;

  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
};

// Builds a node and works out its height from its children.
Expr make(Expr::Node node);

// The tokens of a text, or nothing when it cannot be tokenized.
std::optional<std::vector<Token>> tokenize(std::string_view text);

// The first statement of a text, or nothing when the text is not a valid
// expression (or nests deeper than the parser allows).
std::optional<Expr> parse(std::string_view text);

}  // namespace cnc_gcode::expression::parser
