#include "cnc-gcode/expression/expand.hpp"

#include "cnc-gcode/expression/evaluate.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/parser.hpp"

namespace cnc_gcode::expression {
namespace {

using parser::Expr;
using value::canonical_index;


// The keys naming the place an assignment writes to. Empty: nothing can be
// stored there. Nothing: past a bound, so the assignment is dropped.
std::optional<std::vector<std::string>> target_path(const Expr& target, const Object& scope,
                                                    value::Budget& budget) {
  if (const auto* id = target.as<parser::Identifier>()) return std::vector<std::string>{id->name};
  const auto* m = target.as<parser::Member>();
  if (!m) return std::vector<std::string>{};
  auto path = target_path(*m->object, scope, budget);
  // A member of something that is not a place (such as f().x) has no place either.
  if (!path || path->empty()) return path;
  if (path->size() >= static_cast<std::size_t>(limits::kMaxValueDepth)) {
    limits::refuse(limits::Bound::value_depth);
    return std::nullopt;
  }
  if (m->name) {
    path->push_back(*m->name);
    return path;
  }
  auto key = value::evaluate(*m->computed, scope, budget);
  if (!key) {
    path->push_back("undefined");
    return path;
  }
  auto text = value::to_js_string_bounded(*key);
  if (!text) return std::nullopt;
  path->push_back(std::move(*text));
  return path;
}

// How many bytes storing `value` at `path` would add to the scope, or nothing
// when the store would pass the bound on array indices or on entries.
std::nullopt_t refused(limits::Bound bound) {
  limits::refuse(bound);
  return std::nullopt;
}

std::optional<long long> projected_growth(const Object& scope, const std::vector<std::string>& path,
                                          const Value& value) {
  constexpr auto kSlot = static_cast<long long>(sizeof(Value));
  constexpr auto kPair = static_cast<long long>(sizeof(value::Property));
  long long growth = 0;
  const Value* current = scope.find(path[0]);
  if (!current) {
    if (scope.size() >= limits::kMaxObjectEntries) return refused(limits::Bound::object_entries);
    growth += kPair + static_cast<long long>(path[0].size());
  }
  for (std::size_t i = 1; i < path.size(); ++i) {
    const std::string& key = path[i];
    const auto index = canonical_index(key);
    if (current && current->is_array()) {
      const auto& a = current->as_array();
      if (index) {
        if (*index > limits::kMaxArrayIndex) return refused(limits::Bound::array_index);
        if (*index < a.size()) {
          current = &a[*index];
          continue;
        }
        growth += static_cast<long long>(*index + 1 - a.size()) * kSlot;
      } else {
        // Turned into an object keyed "0", "1", …; the new key cannot be one of those.
        if (a.size() >= limits::kMaxObjectEntries) return refused(limits::Bound::object_entries);
        growth += static_cast<long long>(a.size()) * (kPair - kSlot + 8) + kPair +
                  static_cast<long long>(key.size());
      }
      current = nullptr;
    } else if (current && current->is_object()) {
      if (const Value* v = current->as_object().find(key)) {
        current = v;
        continue;
      }
      if (current->as_object().size() >= limits::kMaxObjectEntries)
        return refused(limits::Bound::object_entries);
      growth += kPair + static_cast<long long>(key.size());
      current = nullptr;
    } else {
      // Replaced by a new container holding just this key.
      if (index) {
        if (*index > limits::kMaxArrayIndex) return refused(limits::Bound::array_index);
        growth += static_cast<long long>(*index + 1) * kSlot;
      } else {
        growth += kPair + static_cast<long long>(key.size());
      }
      current = nullptr;
    }
  }
  growth += static_cast<long long>(value::footprint(value));
  if (current) growth -= static_cast<long long>(value::footprint(*current));
  return growth;
}

// One step down from `slot` by `key`, making containers as needed.
Value& step(Value& slot, const std::string& key) {
  const auto index = canonical_index(key);
  if (!slot.is_array() && !slot.is_object())
    slot = index ? Value::array({}) : Value::object({});
  if (slot.is_array() && index) {
    auto& a = slot.as_array();
    if (*index >= a.size()) a.resize(*index + 1);
    return a[*index];
  }
  if (slot.is_array()) {
    // The keys "0", "1", … are distinct, so they are appended without a search.
    Object converted;
    auto& a = slot.as_array();
    converted.entries().reserve(a.size() + 1);
    for (std::size_t i = 0; i < a.size(); ++i)
      converted.entries().push_back(value::Property{std::to_string(i), std::move(a[i])});
    slot = Value::object(std::move(converted));
  }
  Object& o = slot.as_object();
  if (Value* v = o.find(key)) return *v;
  o.set(key, Value::undefined());
  return o.entries().back().value;
}

// The approximate size of the scope, worked out at most once per line and then
// kept up to date by the stores of that line.
struct ScopeSize {
  std::optional<long long> bytes;

  long long of(const Object& scope) {
    if (!bytes) {
      long long total = 0;
      for (const auto& p : scope.entries())
        total += static_cast<long long>(sizeof(value::Property) + p.name.size() +
                                        value::footprint(p.value));
      bytes = total;
    }
    return *bytes;
  }
};

void store(Object& scope, const std::vector<std::string>& path, Value value, ScopeSize& size) {
  if (path.empty()) return;
  if (static_cast<int>(path.size()) - 1 + value::depth(value) > limits::kMaxValueDepth) {
    limits::refuse(limits::Bound::value_depth);
    return;
  }
  auto growth = projected_growth(scope, path, value);
  if (!growth) return;
  if (*growth > 0) {
    if (size.of(scope) + *growth > static_cast<long long>(limits::kMaxScopeBytes)) {
      limits::refuse(limits::Bound::scope_bytes);
      return;
    }
  }
  if (size.bytes) *size.bytes += *growth;

  if (path.size() == 1) {
    scope.set(path[0], std::move(value));
    return;
  }
  Value* slot = scope.find(path[0]);
  if (!slot) {
    scope.set(path[0], Value::undefined());
    slot = &scope.entries().back().value;
  }
  for (std::size_t i = 1; i < path.size(); ++i) slot = &step(*slot, path[i]);
  *slot = std::move(value);
}

void run_assignment(const parser::Assign& a, Object& scope, ScopeSize& size,
                    value::Budget& budget) {
  auto path = target_path(*a.target, scope, budget);
  if (!path) return;
  Value result = value::evaluate(*a.value, scope, budget).value_or(Value::undefined());
  if (a.op != "=") {
    Value current = value::evaluate(*a.target, scope, budget).value_or(Value::undefined());
    // "+=" gives "+", "**=" gives "**", ">>>=" gives ">>>".
    std::string_view op = a.op;
    while (!op.empty() && op.back() == '=') op.remove_suffix(1);
    const Expr combined = parser::make(parser::Binary{
        op, std::make_unique<Expr>(parser::make(parser::Literal{std::move(current)})),
        std::make_unique<Expr>(parser::make(parser::Literal{std::move(result)}))});
    result = value::evaluate(combined, scope, budget).value_or(Value::undefined());
  }
  store(scope, *path, std::move(result), size);
}

}  // namespace

std::optional<limits::Bound> assign(std::string_view text, Object& scope) {
  limits::Watch watch;
  auto expr = parser::parse(text);
  if (!expr) return watch.first();
  // All assignments of the line draw on one budget.
  ScopeSize size;
  value::Budget budget(limits::kMaxEvaluationBytes);
  if (const auto* seq = expr->as<parser::Sequence>()) {
    for (const Expr& element : seq->expressions)
      if (const auto* a = element.as<parser::Assign>()) run_assignment(*a, scope, size, budget);
  } else if (const auto* a = expr->as<parser::Assign>()) {
    run_assignment(*a, scope, size, budget);
  }
  return watch.first();
}

std::string translate(std::string_view line, const Object& scope) {
  std::optional<limits::Bound> refused;
  return translate(line, scope, refused);
}

std::string translate(std::string_view line, const Object& scope, std::optional<limits::Bound>& refused) {
  limits::Watch watch;
  std::string out;
  std::string_view rest = line;
  // The expanded line may grow by at most one string's worth over the original.
  const std::size_t max_size = line.size() + limits::kMaxStringBytes;
  // All expressions of the line draw on one budget.
  value::Budget budget(limits::kMaxEvaluationBytes);
  for (;;) {
    const std::size_t open = rest.find('[');
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find(']', open + 1);
    if (close == std::string_view::npos) break;
    if (close == open + 1) {
      out.append(rest.substr(0, open + 1));
      rest.remove_prefix(open + 1);
      continue;
    }
    out.append(rest.substr(0, open));
    const std::string_view source = rest.substr(open + 1, close - open - 1);
    std::optional<std::string> text;
    if (auto expr = parser::parse(source)) {
      if (auto v = value::evaluate(*expr, scope, budget); v && !v->is_undefined())
        text = value::to_js_string_bounded(*v);
    }
    if (text && out.size() + text->size() > max_size) {
      limits::refuse(limits::Bound::line_growth);
      text.reset();
    }
    if (text) out += *text;
    else out.append(rest.substr(open, close - open + 1));
    rest.remove_prefix(close + 1);
  }
  out.append(rest);
  refused = watch.first();
  return out;
}

}  // namespace cnc_gcode::expression
