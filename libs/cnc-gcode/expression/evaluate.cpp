// Evaluation of parsed expressions.

#include "cnc-gcode/expression/evaluate.hpp"

#include <cmath>
#include <unordered_map>

#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/unicode.hpp"

namespace cnc_gcode::expression::value {
namespace {

using namespace parser;

// The result of reading a place: borrowed from the scope (or from a constant)
// when possible, so that a.b.c copies only what is finally read.
struct Ref {
  // When set, the value lives elsewhere and owned is unused; when null, owned holds the result.
  // The pointer is good only while the scope, the constant or the holder it points into stays
  // alive and unchanged.
  const Value* borrowed = nullptr;
  Value owned;
};

// One evaluator serves one call of evaluate. Every failure travels up as an empty optional, and
// each node returns as soon as an operand is empty, so the first failure ends the whole
// evaluation.
class Evaluator {
 public:
  Evaluator(const Object& scope, Budget& budget) : scope_(scope), budget_(budget) {}

  std::optional<Value> eval(const Expr& e) {
    // The guard counts nested calls of eval and ref, not tree nodes: a plain name reached through
    // eval takes two levels, one here and one in ref.
    Nesting guard(*this);
    if (!guard.ok()) return std::nullopt;
    return std::visit([&](const auto& n) { return eval_node(n, e); }, e.node);
  }

 private:
  struct Nesting {
    // Counting in the constructor and destructor keeps depth_ right on every early return. A depth
    // equal to the bound is still accepted.
    explicit Nesting(Evaluator& ev) : ev_(ev) { ++ev_.depth_; }
    ~Nesting() { --ev_.depth_; }
    bool ok() const {
      return ev_.depth_ <= limits::kMaxTreeHeight || limits::refuse(limits::Bound::tree_height);
    }
    Evaluator& ev_;
  };

  // Counts what the evaluation allocates or walks; false past the bound.
  bool charge(std::size_t bytes) { return budget_.charge(bytes); }

  std::optional<Value> copy(const Value& v) {
    // The charge comes before the copy, so a value too large for the budget is refused without
    // being allocated.
    if (!charge(footprint(v))) return std::nullopt;
    return v;
  }

  std::optional<Value> text(std::string s) {
    if (s.size() > limits::kMaxStringBytes) {
      limits::refuse(limits::Bound::string_bytes);
      return std::nullopt;
    }
    if (!charge(s.size())) return std::nullopt;
    return Value::string(std::move(s));
  }

  std::optional<Value> from_ref(std::optional<Ref> r) {
    if (!r) return std::nullopt;
    // Only a borrowed value costs a copy and a charge; an owned one is moved out.
    if (r->borrowed) return copy(*r->borrowed);
    return std::move(r->owned);
  }

  // ---- places: identifiers, this and members ----

  std::optional<Ref> ref(const Expr& e) {
    Nesting guard(*this);
    if (!guard.ok()) return std::nullopt;
    if (const auto* id = e.as<Identifier>()) {
      // The scope is asked before the constants, so a variable named Math hides the built-in. A
      // name in neither fails, which is also what happens to undefined and NaN.
      if (const Value* v = scope_.find(id->name)) return Ref{v, {}};
      if (const Value* v = global_constant(id->name)) return Ref{v, {}};
      return std::nullopt;
    }
    if (e.as<This>()) {
      // The keyword is looked up as an ordinary scope entry of that name and fails when there is
      // none.
      if (const Value* v = scope_.find("this")) return Ref{v, {}};
      return std::nullopt;
    }
    if (const auto* m = e.as<Member>()) return member(*m);
    // Any other form, such as a literal or a call, is computed into a value of its own.
    auto v = eval(e);
    if (!v) return std::nullopt;
    return Ref{nullptr, std::move(*v)};
  }

  std::optional<Ref> member(const Member& m) {
    auto object = ref(*m.object);
    if (!object) return std::nullopt;
    std::string key;
    if (m.name) {
      key = *m.name;
    } else {
      auto property = eval(*m.computed);
      if (!property) return std::nullopt;
      // The key is always turned into text, so list[1.0] looks up "1" and finds an element, while
      // list['01'] looks up "01" and gives undefined.
      auto k = to_js_string_bounded(*property);
      if (!k) return std::nullopt;
      key = std::move(*k);
    }
    const Value& holder = object->borrowed ? *object->borrowed : object->owned;
    auto result = property_of(holder, key);
    if (!result) return std::nullopt;
    // A place inside a temporary: take it out of the temporary.
    if (result->borrowed && !object->borrowed) {
      // The object dies when this function returns, so a pointer into it would dangle, as for [1,
      // 'a'][1]. The cast is allowed because owned itself is not const, and moving avoids a second
      // copy.
      Value taken = std::move(*const_cast<Value*>(result->borrowed));
      return Ref{nullptr, std::move(taken)};
    }
    return result;
  }

  std::optional<Ref> bound(MethodKind kind, const Value& receiver) {
    // The function value wraps the receiver and so is one level deeper than it; the sum is checked
    // before anything is copied.
    if (depth(receiver) + 1 > limits::kMaxValueDepth) {
      limits::refuse(limits::Bound::value_depth);
      return std::nullopt;
    }
    // The method keeps its own copy of the receiver, so a stored method is not affected by later
    // changes to the variable it came from.
    auto copied = copy(receiver);
    if (!copied) return std::nullopt;
    return Ref{nullptr, Value::function(NativeFunction::method(kind, std::move(*copied)))};
  }

  [[gnu::noinline]] std::optional<Ref> property_of(const Value& obj, std::string_view key) {
    // An unknown property gives this value, not a failure. Only the next step on it fails: pos.z
    // is undefined, but pos.z.w cannot be evaluated.
    const Ref undefined{nullptr, Value::undefined()};
    switch (obj.kind()) {
      case Value::Kind::Undefined:
      case Value::Kind::Null: return std::nullopt;
      case Value::Kind::String: {
        const std::string& s = obj.as_string();
        // Counting characters walks the text.
        if (!charge(s.size())) return std::nullopt;
        if (key == "length") return Ref{nullptr, Value::number(static_cast<double>(unicode::length(s)))};
        if (key == "trim") return bound(MethodKind::trim, obj);
        if (key == "toUpperCase") return bound(MethodKind::toUpperCase, obj);
        if (key == "toLowerCase") return bound(MethodKind::toLowerCase, obj);
        if (key == "toString") return bound(MethodKind::toString, obj);
        // An index past the end falls through to undefined, as does a key such as "01" that is not
        // a canonical index.
        if (auto index = canonical_index(key)) {
          if (auto c = unicode::char_at(s, *index)) return Ref{nullptr, Value::string(std::move(*c))};
        }
        return undefined;
      }
      case Value::Kind::Number:
        if (key == "toFixed") return bound(MethodKind::toFixed, obj);
        if (key == "toString") return bound(MethodKind::toString, obj);
        return undefined;
      case Value::Kind::Bool:
        if (key == "toString") return bound(MethodKind::toString, obj);
        return undefined;
      case Value::Kind::Array: {
        const Array& a = obj.as_array();
        if (key == "length") return Ref{nullptr, Value::number(static_cast<double>(a.size()))};
        if (key == "join") return bound(MethodKind::join, obj);
        // The element is borrowed from the array; member decides whether the array lives long
        // enough for that.
        if (auto index = canonical_index(key); index && *index < a.size())
          return Ref{&a[*index], {}};
        return undefined;
      }
      case Value::Kind::Object:
        if (const Value* v = obj.as_object().find(key)) return Ref{v, {}};
        return undefined;
      case Value::Kind::Function: return undefined;
    }
    return std::nullopt;
  }

  // ---- nodes ----

  std::optional<Value> eval_node(const Literal& n, const Expr&) { return copy(n.value); }
  std::optional<Value> eval_node(const Identifier&, const Expr& e) { return from_ref(ref(e)); }
  std::optional<Value> eval_node(const This&, const Expr& e) { return from_ref(ref(e)); }
  std::optional<Value> eval_node(const Member&, const Expr& e) { return from_ref(ref(e)); }

  std::optional<Value> eval_node(const ArrayLiteral& n, const Expr&) {
    Array out;
    out.reserve(n.elements.size());
    for (const Expr& element : n.elements) {
      auto v = eval(element);
      // Each element is charged for its slot in the array, on top of what its own evaluation was
      // charged.
      if (!v || !charge(sizeof(Value))) return std::nullopt;
      out.push_back(std::move(*v));
    }
    Value result = Value::array(std::move(out));
    if (depth(result) > limits::kMaxValueDepth) {
      limits::refuse(limits::Bound::value_depth);
      return std::nullopt;
    }
    return result;
  }

  [[gnu::noinline]] std::optional<Value> eval_node(const ObjectLiteral& n, const Expr&) {
    // A later repeat of a key replaces the value in the place of the first; the
    // places are found through a map so that long literals stay linear.
    Object out;
    // The views point into the keys of the syntax tree, which outlive this map.
    std::unordered_map<std::string_view, std::size_t> place;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      auto v = eval(n.values[i]);
      if (!v || !charge(sizeof(Property) + n.keys[i].size())) return std::nullopt;
      // The size is read before the push, so it is the index of the new entry. For ({a: 1, b: 2,
      // a: 3}) a gets 0 and b gets 1; the second a finds 0 and overwrites it, giving a 3 and b 2.
      auto [it, added] = place.try_emplace(n.keys[i], out.size());
      if (added) out.entries().push_back(Property{n.keys[i], std::move(*v)});
      else out.entries()[it->second].value = std::move(*v);
    }
    Value result = Value::object(std::move(out));
    if (depth(result) > limits::kMaxValueDepth) {
      limits::refuse(limits::Bound::value_depth);
      return std::nullopt;
    }
    return result;
  }

  [[gnu::noinline]] std::optional<Value> eval_node(const Template& n, const Expr&) {
    // Texts and expressions alternate, starting with a text: `X${1 + 1}Y` grows from X to X2 to
    // X2Y. The length is checked in every round, so the result cannot grow far beyond the bound
    // before it is refused.
    std::string out = n.texts.empty() ? std::string() : n.texts[0];
    for (std::size_t i = 0; i < n.expressions.size(); ++i) {
      auto v = eval(n.expressions[i]);
      if (!v) return std::nullopt;
      if (!append_js_string(out, *v, limits::kMaxStringBytes)) {
        limits::refuse(limits::Bound::string_bytes);
        return std::nullopt;
      }
      if (i + 1 < n.texts.size()) out += n.texts[i + 1];
      if (out.size() > limits::kMaxStringBytes) {
        limits::refuse(limits::Bound::string_bytes);
        return std::nullopt;
      }
    }
    return text(std::move(out));
  }

  std::optional<Value> eval_node(const Unary& n, const Expr&) {
    auto v = eval(*n.operand);
    if (!v) return std::nullopt;
    if (n.op == "!") return Value::boolean(!truthy(*v));
    if (n.op == "+") return Value::number(v->to_number());
    if (n.op == "-") return Value::number(-v->to_number());
    if (n.op == "~") {
      const double d = v->to_number();
      // NaN and the infinities count as 0 for bitwise operators, and the complement of 0 is -1.
      if (!std::isfinite(d)) return Value::number(-1);
      // The complement is taken unsigned and then read as signed: 5 becomes 4294967290, which is
      // -6.
      return Value::number(static_cast<double>(static_cast<std::int32_t>(~to_uint32(d))));
    }
    return std::nullopt;  // typeof, void, delete
  }

  [[gnu::noinline]] std::optional<Value> plus(Value a, Value b) {
    // Compound operands must become text before the test for strings below, because that text
    // makes the whole operation a concatenation: [1, [2, 3]] + [4] joins "1,2,3" and "4" into
    // "1,2,34".
    for (Value* v : {&a, &b}) {
      if (v->is_compound()) {
        auto s = to_js_string_bounded(*v);
        if (!s) return std::nullopt;
        *v = Value::string(std::move(*s));
      }
    }
    if (a.is_string() || b.is_string()) {
      std::string out;
      if (!append_js_string(out, a, limits::kMaxStringBytes) ||
          !append_js_string(out, b, limits::kMaxStringBytes)) {
        limits::refuse(limits::Bound::string_bytes);
        return std::nullopt;
      }
      return text(std::move(out));
    }
    return Value::number(a.to_number() + b.to_number());
  }

  std::optional<Value> eval_node(const Binary& n, const Expr&) {
    // Both sides first, for every operator: && and || do not short-circuit.
    auto left = eval(*n.left);
    if (!left) return std::nullopt;
    auto right = eval(*n.right);
    if (!right) return std::nullopt;
    return apply(n.op, *left, *right);
  }

  // Kept out of line so that a deep tree of operators costs little stack.
  [[gnu::noinline]] std::optional<Value> apply(std::string_view op, Value& a, Value& b) {
    if (op == "+") return plus(std::move(a), std::move(b));
    if (op == "-") return Value::number(a.to_number() - b.to_number());
    if (op == "*") return Value::number(a.to_number() * b.to_number());
    if (op == "/") return Value::number(a.to_number() / b.to_number());
    // fmod takes the sign of the left operand, so -7 % 3 is -1 and 7 % -3 is 1; a zero divisor
    // gives NaN.
    if (op == "%") return Value::number(std::fmod(a.to_number(), b.to_number()));
    if (op == "&") return bitwise(a, b, BitwiseOp::And);
    if (op == "|") return bitwise(a, b, BitwiseOp::Or);
    if (op == "^") return bitwise(a, b, BitwiseOp::Xor);
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      // An unordered pair leaves all four operators false, so <= cannot be written as the negation
      // of >.
      const Ordering o = compare(a, b);
      bool r = false;
      if (op == "<") r = o == Ordering::less;
      else if (op == ">") r = o == Ordering::greater;
      else if (op == "<=") r = o == Ordering::less || o == Ordering::equal;
      else r = o == Ordering::greater || o == Ordering::equal;
      return Value::boolean(r);
    }
    if (op == "==") return Value::boolean(a.loose_equals(b));
    if (op == "!=") return Value::boolean(!a.loose_equals(b));
    if (op == "===") return Value::boolean(a.strict_equals(b));
    if (op == "!==") return Value::boolean(!a.strict_equals(b));
    // The result is one of the operands itself, not a boolean: 1 && 0 gives 0 and '' && 1 gives
    // ''.
    if (op == "&&") return truthy(a) ? std::move(b) : std::move(a);
    if (op == "||") return truthy(a) ? std::move(a) : std::move(b);
    return std::nullopt;  // **, shifts, instanceof, in
  }

  std::optional<Value> eval_node(const Conditional& n, const Expr&) {
    auto test = eval(*n.test);
    if (!test) return std::nullopt;
    // Only the chosen branch is evaluated, so a failing name in the other one does no harm.
    return eval(truthy(*test) ? *n.consequent : *n.alternate);
  }

  [[gnu::noinline]] std::optional<Value> eval_node(const Call& n, const Expr&) {
    auto callee = eval(*n.callee);
    // The callee is checked before the arguments are evaluated. For t.toUpperCase() it is already
    // a function holding its receiver, so the call below needs only the arguments.
    if (!callee || !callee->is_function()) return std::nullopt;
    std::vector<Value> args;
    args.reserve(n.arguments.size());
    for (const Expr& a : n.arguments) {
      auto v = eval(a);
      if (!v || !charge(sizeof(Value))) return std::nullopt;
      args.push_back(std::move(*v));
    }
    auto result = call_native(callee->as_function(), args);
    if (!result || !charge(footprint(*result))) return std::nullopt;
    return result;
  }

  // Assignments are refused, which keeps the scope read-only during an evaluation.
  std::optional<Value> eval_node(const Assign&, const Expr&) { return std::nullopt; }
  std::optional<Value> eval_node(const Sequence&, const Expr&) { return std::nullopt; }
  std::optional<Value> eval_node(const Unsupported&, const Expr&) { return std::nullopt; }

  const Object& scope_;
  Budget& budget_;
  int depth_ = 0;
};

}  // namespace

Budget::Budget(std::size_t bytes) : left_(bytes) {}

bool Budget::charge(std::size_t bytes) {
  if (bytes > left_) {
    // Once a charge is refused the budget stays empty. With 100 left, taking 60 leaves 40; asking
    // for 50 then fails and sets 0, so a later request for 10 fails too. Comparing first also
    // keeps the unsigned subtraction from wrapping.
    left_ = 0;
    limits::refuse(limits::Bound::evaluation_bytes);
    return false;
  }
  left_ -= bytes;
  return true;
}

std::optional<Value> evaluate(const parser::Expr& expr, const Object& scope) {
  // Each call gets a full budget of its own; the overload below lets one expression use up what
  // later ones need.
  Budget budget(limits::kMaxEvaluationBytes);
  return Evaluator(scope, budget).eval(expr);
}

std::optional<Value> evaluate(const parser::Expr& expr, const Object& scope, Budget& budget) {
  return Evaluator(scope, budget).eval(expr);
}

Ordering compare(const Value& a, const Value& b) {
  const Value* x = &a;
  const Value* y = &b;
  // These hold the converted texts that x and y may point to, so they must live until the
  // comparison is done. Operands that are not compound are not copied.
  Value xs, ys;
  if (x->is_compound()) {
    auto s = to_js_string_bounded(*x);
    if (!s) return Ordering::unordered;
    xs = Value::string(std::move(*s));
    x = &xs;
  }
  if (y->is_compound()) {
    auto s = to_js_string_bounded(*y);
    if (!s) return Ordering::unordered;
    ys = Value::string(std::move(*s));
    y = &ys;
  }
  if (x->is_string() && y->is_string()) {
    // Byte order would differ for characters beyond U+FFFF: U+1F600 begins with the unit D83D and
    // sorts below U+FF61, although its UTF-8 bytes sort above.
    const int c = unicode::compare_utf16(x->as_string(), y->as_string());
    return c < 0 ? Ordering::less : c > 0 ? Ordering::greater : Ordering::equal;
  }
  const double p = x->to_number();
  const double q = y->to_number();
  // NaN has to be caught first: it is neither less nor greater, so the line below would report it
  // as equal.
  if (std::isnan(p) || std::isnan(q)) return Ordering::unordered;
  return p < q ? Ordering::less : p > q ? Ordering::greater : Ordering::equal;
}

Value bitwise(const Value& a, const Value& b, BitwiseOp op) {
  // The conversion drops fractions and wraps at 2^32: in 5 | 2.9 the right side counts as 2,
  // giving 7, and 4294967296 | 1 gives 1.
  const std::uint32_t x = to_uint32(a.to_number());
  const std::uint32_t y = to_uint32(b.to_number());
  std::uint32_t r = 0;
  switch (op) {
    case BitwiseOp::And: r = x & y; break;
    case BitwiseOp::Or: r = x | y; break;
    case BitwiseOp::Xor: r = x ^ y; break;
  }
  return Value::number(static_cast<double>(static_cast<std::int32_t>(r)));
}

}  // namespace cnc_gcode::expression::value
