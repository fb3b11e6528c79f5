// The recursive-descent parser of the expression language.

#include "cnc-gcode/expression/parser.hpp"

#include <algorithm>
#include <array>

#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_gcode::expression::parser {
namespace {

// Looked up by atom() alone, so these words still serve as object keys and as member names after a
// dot.
constexpr std::array<std::string_view, 28> kReserved = {
    "break", "case",   "catch", "class", "const",  "continue", "debugger",
    "default", "do",   "else",  "export", "extends", "finally", "for",
    "if",    "import", "let",   "return", "super",  "switch",   "throw",
    "try",   "var",    "while", "with",  "yield",  "enum",     "await",
};

constexpr std::array<std::string_view, 13> kAssignOps = {
    "=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "|=", "^=",
};

// Binary levels 0 to 9, lowest binding first.
constexpr std::array<std::array<std::string_view, 6>, 10> kLevels = {{
    {"||"},
    {"&&"},
    {"|"},
    {"^"},
    {"&"},
    {"==", "!=", "===", "!=="},
    {"<", ">", "<=", ">=", "instanceof", "in"},
    {"<<", ">>", ">>>"},
    {"+", "-"},
    {"*", "/", "%"},
}};

// The static text of an operator that a token spells, from a table.
template <std::size_t N>
std::optional<std::string_view> match(const std::array<std::string_view, N>& table,
                                      const Token& t) {
  // Word operators such as "in" and "typeof" arrive as identifier tokens, so both kinds may match;
  // a string token holding "+" does not.
  if (t.kind != Token::Kind::Punctuator && t.kind != Token::Kind::Identifier) return std::nullopt;
  // Rows shorter than their array are padded with empty views, which are skipped. The view
  // returned points at the table's literal, not at the token, so it stays valid once the tokens
  // are gone.
  for (std::string_view op : table)
    if (!op.empty() && op == t.text) return op;
  return std::nullopt;
}

int height_of(const ExprPtr& e) { return e ? e->height : 0; }
int height_of(const std::vector<Expr>& list) {
  int h = 0;
  for (const auto& e : list) h = std::max(h, e.height);
  return h;
}

// The tallest direct child, read from heights already stored, so the tree is not walked again.
// Kinds without children fall through to 0.
int children_height(const Expr::Node& node) {
  return std::visit(
      [](const auto& n) -> int {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ArrayLiteral>) return height_of(n.elements);
        else if constexpr (std::is_same_v<T, ObjectLiteral>) return height_of(n.values);
        else if constexpr (std::is_same_v<T, Unary>) return height_of(n.operand);
        else if constexpr (std::is_same_v<T, Binary>)
          return std::max(height_of(n.left), height_of(n.right));
        else if constexpr (std::is_same_v<T, Conditional>)
          return std::max({height_of(n.test), height_of(n.consequent), height_of(n.alternate)});
        else if constexpr (std::is_same_v<T, Member>)
          return std::max(height_of(n.object), height_of(n.computed));
        else if constexpr (std::is_same_v<T, Call>)
          return std::max(height_of(n.callee), height_of(n.arguments));
        else if constexpr (std::is_same_v<T, Template>) return height_of(n.expressions);
        else if constexpr (std::is_same_v<T, Assign>)
          return std::max(height_of(n.target), height_of(n.value));
        else if constexpr (std::is_same_v<T, Sequence>) return height_of(n.expressions);
        else return 0;
      },
      node);
}

// Builds a node out of line, so that the recursive parsing functions keep only
// pointers in their frames and nesting costs little stack.
template <class T, class... Args>
[[gnu::noinline]] ExprPtr build(Args&&... args) {
  // A leaf has height 1 and each operator adds one to its taller side: a+b is 2, a+b+c is 3. A
  // chain of 256 operands just passes and the 257th is refused. The arguments are moved in, so a
  // refusal destroys the subtree and the caller must test for null.
  auto e = std::make_unique<Expr>(make(Expr::Node(std::in_place_type<T>, T{std::forward<Args>(args)...})));
  if (e->height > limits::kMaxTreeHeight) {
    limits::refuse(limits::Bound::tree_height);
    return nullptr;
  }
  return e;
}

// One forward pass over the tokens with a single cursor, pos_. Each parsing function returns null
// on failure without putting the cursor back, so a null has to end the whole parse. The token
// vector is held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, int depth) : t_(tokens), depth_(depth) {
    // Where each "(" closes, found once so that recognising arrow functions
    // stays linear however the parentheses nest.
    closing_.assign(t_.size(), kNone);
    // Indices of the "(" still open. For the tokens "( ( ) )" the table becomes 3 for index 0 and
    // 2 for index 1. An unclosed "(" keeps kNone, and a stray ")" is passed over here.
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (t_[k].is_punctuator("(")) {
        open.push_back(k);
      } else if (t_[k].is_punctuator(")") && !open.empty()) {
        closing_[open.back()] = k;
        open.pop_back();
      }
    }
  }

  // The whole text: the first statement, with further statements checked and dropped.
  ExprPtr program() {
    // A leading "{" is refused although object_literal() could read it; within parentheses, as in
    // ({a: 1}), it is accepted.
    if (t_.empty() || t_[0].is_punctuator("{")) return nullptr;
    auto first = expression();
    if (!first) return nullptr;
    while (pos_ < t_.size()) {
      // Only ";" may follow a statement, so "a b" fails, while "a;; b;" is accepted and yields a.
      if (!peek_punct(";")) return nullptr;
      while (peek_punct(";")) ++pos_;
      if (pos_ >= t_.size()) break;
      // A later statement that does not parse fails the whole text, even though its tree would
      // have been dropped.
      if (!expression()) return nullptr;
    }
    return first;
  }

  // An expression that must use up all tokens (a template substitution).
  ExprPtr whole() {
    auto e = expression();
    if (!e || pos_ != t_.size()) return nullptr;
    return e;
  }

 private:
  // One level of parser recursion; fails the parse past the bound.
  struct Level {
    // The count goes up even when ok() then fails; the destructor takes it back on every way out,
    // so sibling expressions start from the same depth.
    explicit Level(Parser& p) : p_(p) { ++p_.depth_; }
    ~Level() { --p_.depth_; }
    bool ok() const {
      return p_.depth_ <= limits::kMaxParseDepth || limits::refuse(limits::Bound::parse_depth);
    }
    Parser& p_;
  };

  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < t_.size() ? &t_[pos_ + ahead] : nullptr;
  }
  bool peek_punct(std::string_view p) const {
    const Token* t = peek();
    return t && t->is_punctuator(p);
  }
  bool take_punct(std::string_view p) {
    if (!peek_punct(p)) return false;
    ++pos_;
    return true;
  }

  // E: assignments separated by commas.
  ExprPtr expression() {
    // A lone assignment is returned as it is, without a Sequence around it. Lists and object
    // values call assignment() directly, which leaves the comma to them as a separator.
    auto first = assignment();
    if (!first || !peek_punct(",")) return first;
    std::vector<Expr> list;
    list.push_back(std::move(*first));
    while (take_punct(",")) {
      auto next = assignment();
      if (!next) return nullptr;
      list.push_back(std::move(*next));
    }
    return build<Sequence>(std::move(list));
  }

  // Index just past the ")" matching the "(" at `open`, or nothing.
  std::optional<std::size_t> after_matching_paren(std::size_t open) const {
    if (closing_[open] == kNone) return std::nullopt;
    return closing_[open] + 1;
  }

  // Skips from an opening "{" to just past its matching "}".
  bool skip_braces() {
    // Expects the cursor on "{". The tokens in between are only counted for braces, not parsed, so
    // a function body may hold statements this parser does not know.
    int level = 0;
    for (; pos_ < t_.size(); ++pos_) {
      if (t_[pos_].is_punctuator("{")) ++level;
      else if (t_[pos_].is_punctuator("}") && --level == 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Looks ahead without moving the cursor. It must run before binary(), which would otherwise take
  // the parameters for an ordinary name or parenthesised expression.
  bool at_arrow() const {
    const Token* t = peek();
    if (!t) return false;
    if (t->kind == Token::Kind::Identifier) {
      const Token* n = peek(1);
      return n && n->is_punctuator("=>");
    }
    if (t->is_punctuator("(")) {
      auto after = after_matching_paren(pos_);
      return after && *after < t_.size() && t_[*after].is_punctuator("=>");
    }
    return false;
  }

  // A: arrow functions, conditionals and assignments.
  ExprPtr assignment() {
    Level level(*this);
    if (!level.ok()) return nullptr;
    if (at_arrow()) {
      // The parameters are skipped unread. The dereference relies on at_arrow() having found the
      // matching ")".
      if (peek_punct("(")) pos_ = *after_matching_paren(pos_);
      else ++pos_;
      ++pos_;  // =>
      // A "{" here opens a function body, not an object literal. A body without braces is parsed
      // for its syntax and then dropped.
      if (peek_punct("{")) {
        if (!skip_braces()) return nullptr;
      } else if (!assignment()) {
        return nullptr;
      }
      return build<Unsupported>();
    }
    auto left = binary(0);
    if (!left) return nullptr;
    // Both branches are full assignments, so a ? b : c ? d : e groups as a ? b : (c ? d : e), and
    // in a ? b : c = 1 the assignment belongs to the last branch.
    if (take_punct("?")) {
      auto consequent = assignment();
      if (!consequent || !take_punct(":")) return nullptr;
      auto alternate = assignment();
      if (!alternate) return nullptr;
      left = build<Conditional>(std::move(left), std::move(consequent), std::move(alternate));
      if (!left) return nullptr;
    }
    if (const Token* t = peek(); t && t->kind == Token::Kind::Punctuator) {
      if (auto op = match(kAssignOps, *t)) {
        // Only a name or a member can be assigned to, so a + b = 3 fails. Parentheses leave no
        // node, so (a) = 1 passes.
        if (!left->as<Identifier>() && !left->as<Member>()) return nullptr;
        ++pos_;
        // Recursing on the right makes a = b = 2 mean a = (b = 2).
        auto value = assignment();
        if (!value) return nullptr;
        return build<Assign>(*op, std::move(left), std::move(value));
      }
    }
    return left;
  }

  // The binary level (0 to 9) of the operator that a token spells, if any.
  static std::optional<std::pair<std::size_t, std::string_view>> binary_operator(const Token& t) {
    for (std::size_t level = 0; level < kLevels.size(); ++level)
      if (auto op = match(kLevels[level], t)) return std::pair{level, *op};
    return std::nullopt;
  }

  // Binary levels from `min_level` up, by precedence climbing: one frame per
  // nesting rather than one per level. Each level groups to the left.
  ExprPtr binary(std::size_t min_level) {
    // For 1 + 2 * 3 - 4, "+" is at level 8, so its right side is read with binary(9), which takes
    // 2 * 3 and stops at "-". The loop then folds "-" around the sum, giving (1 + 2 * 3) - 4.
    auto left = exponent();
    if (!left) return nullptr;
    for (;;) {
      const Token* t = peek();
      if (!t) return left;
      auto op = binary_operator(*t);
      if (!op || op->first < min_level) return left;
      ++pos_;
      // Lives for one turn of the loop, so a long flat chain does not add up parser levels; the
      // tree height checked in build() bounds it instead.
      Level level(*this);
      if (!level.ok()) return nullptr;
      // Asking for one level higher is what groups equal operators to the left. After "*" this is
      // 10, above every row, so just one exponent() is read.
      auto right = binary(op->first + 1);
      if (!right) return nullptr;
      left = build<Binary>(op->second, std::move(left), std::move(right));
      if (!left) return nullptr;
    }
  }

  static constexpr std::array<std::string_view, 4> kWordOps = {"typeof", "void", "delete", ""};
  static constexpr std::array<std::string_view, 4> kSignOps = {"!", "+", "-", "~"};

  static std::optional<std::string_view> unary_operator(const Token& t) {
    if (t.kind == Token::Kind::Identifier) return match(kWordOps, t);
    if (t.kind == Token::Kind::Punctuator) return match(kSignOps, t);
    return std::nullopt;
  }

  // Level 10: ** groups to the right and refuses a unary operator before it.
  ExprPtr exponent() {
    // A unary operator may not stand unparenthesised before ** (-2 ** 2).
    const bool starts_unary = peek() && unary_operator(*peek());
    // For -2 ** 2 this reads -2 as the base, and the flag taken beforehand then refuses the "**".
    // (-2) ** 2 passes because its first token is "(".
    auto base = unary();
    if (!base) return nullptr;
    if (!peek_punct("**")) return base;
    if (starts_unary) return nullptr;
    ++pos_;
    Level level(*this);
    if (!level.ok()) return nullptr;
    // Recursing here groups to the right: 2 ** 3 ** 2 is 2 ** (3 ** 2). It also lets the power
    // carry a sign, as in 2 ** -1.
    auto power = exponent();
    if (!power) return nullptr;
    return build<Binary>(std::string_view("**"), std::move(base), std::move(power));
  }

  ExprPtr unary() {
    Level level(*this);
    if (!level.ok()) return nullptr;
    const Token* t = peek();
    if (!t) return nullptr;
    if (auto op = unary_operator(*t)) {
      ++pos_;
      auto operand = unary();
      if (!operand) return nullptr;
      return build<Unary>(*op, std::move(operand));
    }
    if (peek_punct("++") || peek_punct("--")) {
      ++pos_;
      // The operand must parse but is not kept: increments and decrements, before or after it,
      // become an Unsupported node rather than a syntax error.
      if (!unary()) return nullptr;
      return build<Unsupported>();
    }
    auto operand = primary();
    if (!operand) return nullptr;
    if (take_punct("++") || take_punct("--")) return build<Unsupported>();
    return operand;
  }

  // A list of assignments up to `close`, which is consumed.
  std::optional<std::vector<Expr>> list(std::string_view close) {
    // An empty list is a valid result, distinct from nullopt for a failure. One trailing comma is
    // allowed, so [1, 2,] has two items, but [,] fails because an item must come first.
    std::vector<Expr> items;
    if (take_punct(close)) return items;
    for (;;) {
      auto item = assignment();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      if (take_punct(close)) return items;
      if (!take_punct(",")) return std::nullopt;
      if (take_punct(close)) return items;
    }
  }

  [[gnu::noinline]] ExprPtr object_literal() {
    // Keys and values run in parallel: each round adds one of each, so equal indices belong
    // together. A repeated key is kept twice, in source order.
    ObjectLiteral obj;
    if (take_punct("}")) return build<ObjectLiteral>(std::move(obj));
    for (;;) {
      const Token* t = peek();
      if (!t) return nullptr;
      std::string key;
      if (t->kind == Token::Kind::Identifier || t->kind == Token::Kind::String) key = t->text;
      else if (t->kind == Token::Kind::Number) key = js::number_to_string(t->number);
      else return nullptr;
      ++pos_;
      if (take_punct(":")) {
        auto value = assignment();
        if (!value) return nullptr;
        obj.values.push_back(std::move(*value));
      } else {
        // The short form {a} is read as {a: a}. The key is copied here, so this must come before
        // it is moved into the key list. Calling make() without build()'s height check is enough
        // because a leaf has height 1.
        obj.values.push_back(make(Identifier{key}));
      }
      obj.keys.push_back(std::move(key));
      if (take_punct("}")) break;
      if (!take_punct(",")) return nullptr;
      if (take_punct("}")) break;
    }
    return build<ObjectLiteral>(std::move(obj));
  }

  // function [name] ( … ) { … }: skipped whole.
  bool skip_function() {
    if (const Token* t = peek(); t && t->kind == Token::Kind::Identifier) ++pos_;
    if (!take_punct("(")) return false;
    while (pos_ < t_.size() && !t_[pos_].is_punctuator(")")) ++pos_;
    if (!take_punct(")")) return false;
    if (!peek_punct("{")) return false;
    return skip_braces();
  }

  [[gnu::noinline]] ExprPtr template_expr(const Token& t) {
    Template tpl;
    for (const TemplatePart& part : t.parts) {
      if (part.kind == TemplatePart::Kind::Text) {
        tpl.texts.push_back(part.text);
        continue;
      }
      // Each substitution is still source text and gets its own tokens and parser. Those tokens
      // die at the end of this round while the nodes live on.
      auto tokens = tokenize(part.text);
      if (!tokens) return nullptr;
      if (depth_ + 1 > limits::kMaxParseDepth) {
        limits::refuse(limits::Bound::parse_depth);
        return nullptr;
      }
      // Passing the depth on makes templates nested in templates count against the same bound;
      // starting at 0 would let each one recurse afresh. whole() fails on leftover tokens, so a
      // substitution cannot hold two statements.
      Parser inner(*tokens, depth_ + 1);
      auto e = inner.whole();
      if (!e) return nullptr;
      tpl.expressions.push_back(std::move(*e));
    }
    return build<Template>(std::move(tpl));
  }

  // A primary expression without its postfix chain.
  [[gnu::noinline]] ExprPtr atom(const Token& t) {
    // The caller has already moved the cursor past t, so the branches below start at the token
    // after it.
    switch (t.kind) {
      case Token::Kind::Number: return build<Literal>(Value::number(t.number));
      case Token::Kind::String: return build<Literal>(Value::string(t.text));
      case Token::Kind::Template: return template_expr(t);
      case Token::Kind::Identifier:
        if (t.text == "true") return build<Literal>(Value::boolean(true));
        if (t.text == "false") return build<Literal>(Value::boolean(false));
        if (t.text == "null") return build<Literal>(Value::null());
        if (t.text == "this") return build<This>();
        if (t.text == "function") return skip_function() ? build<Unsupported>() : nullptr;
        // Checked after the words that have a meaning of their own. A name outside the list,
        // undefined included, becomes a plain Identifier.
        if (std::find(kReserved.begin(), kReserved.end(), t.text) != kReserved.end()) return nullptr;
        return build<Identifier>(t.text);
      case Token::Kind::Punctuator:
        break;
    }
    if (t.text == "{") return object_literal();
    if (t.text == "[") {
      auto items = list("]");
      if (!items) return nullptr;
      return build<ArrayLiteral>(std::move(*items));
    }
    if (t.text == "(") {
      // The inner tree is returned without a wrapper, so parentheses shape the tree but add no
      // height. A comma sequence is allowed inside.
      auto e = expression();
      if (!e || !take_punct(")")) return nullptr;
      return e;
    }
    return nullptr;
  }

  ExprPtr primary() {
    Level level(*this);
    if (!level.ok()) return nullptr;
    const Token* t = peek();
    if (!t) return nullptr;
    ExprPtr e;
    ++pos_;
    if (t->is_identifier("new")) {
      // The recursive call also takes the postfix chain, so in new A(1).b everything after "new"
      // is consumed and then dropped.
      if (!primary()) return nullptr;
      e = build<Unsupported>();
    } else {
      e = atom(*t);
    }
    if (!e) return nullptr;
    return postfix(std::move(e));
  }

  // Each turn wraps what came before, so a.b[0](1) becomes a call on the element 0 of a.b. Being a
  // loop, a long chain costs tree height but no parser levels.
  ExprPtr postfix(ExprPtr e) {
    for (;;) {
      const Token* t = peek();
      if (!t) return e;
      if (t->kind == Token::Kind::Template) {
        ++pos_;
        // A template directly after an expression is a tagged template; its substitutions are not
        // parsed and the expression before it is dropped.
        e = build<Unsupported>();
      } else if (t->is_punctuator("(")) {
        ++pos_;
        auto args = list(")");
        if (!args) return nullptr;
        e = build<Call>(std::move(e), std::move(*args));
      } else if (t->is_punctuator("[")) {
        ++pos_;
        auto property = expression();
        if (!property || !take_punct("]")) return nullptr;
        // A Member carries either a fixed name or a computed property, and the other one stays
        // empty.
        e = build<Member>(std::move(e), std::optional<std::string>(), std::move(property));
      } else if (t->is_punctuator(".")) {
        ++pos_;
        const Token* name = peek();
        if (!name || name->kind != Token::Kind::Identifier) return nullptr;
        ++pos_;
        e = build<Member>(std::move(e), std::optional<std::string>(name->text), ExprPtr());
      } else {
        return e;
      }
      // Catches a chain that build() refused for its height before the next turn wraps a null.
      if (!e) return nullptr;
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::vector<Token>& t_;
  // Runs parallel to t_: the index of the matching ")" for each "(", and kNone for all other
  // tokens.
  std::vector<std::size_t> closing_;
  std::size_t pos_ = 0;
  // Levels open now, counted from the depth of the enclosing parser when this one reads a template
  // substitution.
  int depth_;
};

}  // namespace

Expr make(Expr::Node n) {
  // The height must be read before the node is moved from. The bound is not checked here but in
  // build().
  const int h = children_height(n) + 1;
  Expr e{std::move(n), h};
  return e;
}

// Gives nothing when the text does not tokenize, does not parse or passes a bound. For "a; b" the
// result is the tree of a alone.
std::optional<Expr> parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  auto e = Parser(*tokens, 0).program();
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace cnc_gcode::expression::parser
