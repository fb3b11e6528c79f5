/*
 * Checks the expansion of program lines by running short texts through assign and translate and
 * comparing the resulting scope or line with literal text. The scope is the state that links the
 * calls: assign writes variables into it, and a later assign or translate reads them, so the order
 * of lines within a case matters. Results are read back through var and dump, which keep a missing
 * variable, a stored undefined and a JSON null apart. A small dispatcher, expand, adds the step
 * before both calls, where gcode::builtin decides whether a line is an assignment, a message, a
 * wait or plain G-code.
 */
#include "cnc-gcode/expression/expand.hpp"

#include <gtest/gtest.h>

#include "cnc-gcode/expression/evaluate.hpp"
#include "cnc-gcode/expression/parser.hpp"
#include "cnc-gcode/line.hpp"

namespace cnc_gcode::expression {
namespace {

Value num(double d) { return Value::number(d); }
Value str(std::string s) { return Value::string(std::move(s)); }

// The variables the controller puts into a line's scope before each line.
Object controller_scope() {
  Object scope;
  // Set first so that it is the front entry of the scope; a test below relies on that position.
  scope.set("global", Value::object({}));
  for (const char* name : {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"}) scope.set(name, num(0));
  const double mpos[] = {-10, -20, -5, 0, 0, 0};
  const double pos[] = {12.5, 30, 2, 0, 0, 0};
  const char* axes[] = {"x", "y", "z", "a", "b", "c"};
  // The names are flat, "mposx" to "mposc" and "posx" to "posc". There is no variable "pos", which
  // is why a message containing [pos.x] keeps its brackets.
  for (int i = 0; i < 6; ++i) scope.set(std::string("mpos") + axes[i], num(mpos[i]));
  for (int i = 0; i < 6; ++i) scope.set(std::string("pos") + axes[i], num(pos[i]));
  scope.set("modal", Value::object(Object::from_pairs({
                         {"motion", str("G0")},
                         {"wcs", str("G54")},
                         {"plane", str("G17")},
                         {"units", str("G21")},
                         {"distance", str("G90")},
                         {"feedrate", str("G94")},
                         {"program", str("M0")},
                         {"spindle", str("M5")},
                         {"coolant", str("M9")},
                     })));
  scope.set("tool", num(1));
  // The coordinates are strings while the probe result is a number. Arithmetic on them therefore
  // exercises conversion: params.PRB.z * 2 turns "-4.250" into a number and gives -8.5.
  scope.set("params", Value::object(Object::from_pairs({
                          {"G54", Value::object(Object::from_pairs(
                                      {{"x", str("0.000")}, {"y", str("-1.500")}, {"z", str("0.000")}}))},
                          {"PRB", Value::object(Object::from_pairs(
                                      {{"result", num(1)}, {"x", str("1.000")}, {"z", str("-4.250")}}))},
                          {"TLO", str("0.000")},
                      })));
  return scope;
}

// JSON-like text that also shows undefined members.
std::string dump(const Value& v) {
  // Tested before to_json is tried, because JSON has no text for undefined. Arrays and objects
  // recurse through dump for the same reason, so a gap such as a[0] after "a[2] = 7" still shows.
  if (v.is_undefined()) return "undefined";
  if (v.is_array()) {
    std::string out = "[";
    // A length above 1 means something already follows the opening bracket, so the first element
    // gets no comma.
    for (const Value& e : v.as_array()) out += (out.size() > 1 ? "," : "") + dump(e);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& p : v.as_object().entries())
      out += (out.size() > 1 ? ",\"" : "\"") + p.name + "\":" + dump(p.value);
    return out + "}";
  }
  auto json = value::to_json(v);
  return json ? *json : v.to_js_string();
}

// The text of a variable, or "absent".
std::string var(const Object& scope, std::string_view name) {
  // A null pointer means that nothing was ever stored. "x = nosuchname" stores undefined, while
  // "f() = 1" has no place to write to and leaves the name absent.
  const Value* v = scope.find(name);
  return v ? dump(*v) : "absent";
}

TEST(LineExpansion, AssignmentsPersistForLaterLines) {
  Object scope = controller_scope();
  // The elements run from left to right on the same scope, so y already sees x as 2 and becomes 6.
  assign("x = 2, y = x * 3", scope);
  EXPECT_EQ(var(scope, "x"), "2");
  EXPECT_EQ(var(scope, "y"), "6");
  EXPECT_EQ(translate("G1 X[x] Y[y/4] (c [x])", scope), "G1 X2 Y1.5 (c 2)");
  assign("x += 1", scope);
  EXPECT_EQ(translate("G0 Z[x]", scope), "G0 Z3");
  // Controller variables are read like any other.
  EXPECT_EQ(translate("G0 X[posx + 1] Y[mposy] Z[params.PRB.z * 2]", scope), "G0 X13.5 Y-20 Z-8.5");
  // The function is not in the scope yet, so its bracket stays as written while the other two on
  // the line are still replaced. Once it is set below, G54 maps to 1.
  EXPECT_EQ(translate("[modal.wcs] T[tool] P[mapWCSToPValue(modal.wcs)]", scope),
            "G54 T1 P[mapWCSToPValue(modal.wcs)]");
  scope.set("mapWCSToPValue",
            Value::function(value::NativeFunction(value::NativeFunction::Kind::MapWcsToPValue)));
  EXPECT_EQ(translate("G10 L20 P[mapWCSToPValue(modal.wcs)]", scope), "G10 L20 P1");
  // A member of the global object survives: the scope keeps it, in place.
  assign("global.depth = 3", scope);
  EXPECT_EQ(var(scope, "global"), R"({"depth":3})");
  // A store to global.depth walks to the existing slot and changes it there, so the entry keeps
  // its place at the front.
  EXPECT_EQ(scope.entries().front().name, "global");
}

TEST(LineExpansion, AssignmentTable) {
  struct Case {
    std::vector<const char*> lines;
    const char* name;
    const char* expected;  // JSON of the variable, "undefined" or "absent"
  };
  // Compound operators drop their trailing "=" and combine the stored value with the new one: 7 -
  // 2 = 5, * 3 = 15, / 5 = 3, % 2 = 1, and 6 & 3 = 2, | 8 = 10, ^ 1 = 11. A combination that gives
  // no result stores undefined over the old value, as "**=" does to 5. A key that is not a
  // canonical index, such as "name", "01" or "-1", turns an array into an object keyed "0", "1"
  // and so on.
  const Case cases[] = {
      {{"x += 1"}, "x", "null"},  // undefined + 1 is NaN, whose JSON text is null
      {{"x = 5", "x **= 2"}, "x", "undefined"},
      {{"x = 1", "x >>>= 0"}, "x", "undefined"},
      {{"x = nosuchname"}, "x", "undefined"},
      {{"x = 7", "x -= 2", "x *= 3", "x /= 5", "x %= 2"}, "x", "1"},
      {{"x = 6", "x &= 3", "x |= 8", "x ^= 1"}, "x", "11"},
      {{"s = 'a'", "s += 1"}, "s", R"("a1")"},
      {{"a.b.c = 5"}, "a", R"({"b":{"c":5}})"},
      {{"a[2] = 7"}, "a", "[undefined,undefined,7]"},
      {{"a[2] = 7", "n = a.length"}, "n", "3"},
      {{"a[1] = 1", "a.name = 3"}, "a", R"({"0":undefined,"1":1,"name":3})"},
      {{"a = [1]", "a['01'] = 2"}, "a", R"({"0":1,"01":2})"},
      {{"a = [1]", "a[-1] = 2"}, "a", R"({"0":1,"-1":2})"},
      {{"a = 5", "a.b = 1"}, "a", R"({"b":1})"},
      {{"a = 'text'", "a[0] = 1"}, "a", "[1]"},
      {{"a = {}", "a[''] = 1"}, "a", R"({"":1})"},
      {{"a = {x: 1}", "a[nosuchname] = 2"}, "a", R"({"x":1,"undefined":2})"},
      {{"k = 'y'", "a = {}", "a[k] = 1", "a[k + 2] = 2"}, "a", R"({"y":1,"y2":2})"},
      {{"a = [[1, 2], [3]]", "a[1][1] = 4", "a[0][0] += 10"}, "a", "[[11,2],[3,4]]"},
      {{"o = {p: {q: 1}}", "o.p.q += 1"}, "o", R"({"p":{"q":2}})"},
      {{"x = 1; y = 2"}, "x", "1"},
      {{"x = 1; y = 2"}, "y", "absent"},
      {{"x = 1, 5, y = 2"}, "y", "2"},
      {{"5 = 1"}, "x", "absent"},
      {{"f() = 1"}, "f", "absent"},
      {{"x + 1"}, "x", "absent"},
      {{"x = 1", "x + (x = 5)"}, "x", "1"},  // only assignments act
      {{"x = (y = 2)"}, "x", "undefined"},   // an assignment inside has no value
      {{"x = (y = 2)"}, "y", "absent"},
      {{"x = y = 2"}, "x", "undefined"},
      {{"x = y = 2"}, "y", "absent"},
      {{"a = 1, b = a + 1, a = b * 10"}, "a", "20"},
      {{"(1).x = 5"}, "x", "absent"},
      {{"x = "}, "x", "absent"},
      {{"x = 'unterminated"}, "x", "absent"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty scope, so "absent" cannot be spoiled by a variable of an
    // earlier case.
    Object scope;
    std::string joined;
    for (const char* line : c.lines) {
      assign(line, scope);
      joined += std::string(line) + " | ";
    }
    EXPECT_EQ(var(scope, c.name), c.expected) << joined;
  }
}

TEST(LineExpansion, TranslateTable) {
  Object scope = Object::from_pairs({
      {"x", num(1.5)},
      {"y", num(-2)},
      {"three", num(3)},
      {"a", Value::array({num(4), num(5)})},
      {"name", str("tool")},
  });
  // An expression ends at the first "]" after its "[". For "[a[0]]" the source is "a[0", which
  // does not parse, so the text up to that "]" is copied and the last "]" follows as ordinary
  // text. For "[]" just the "[" is copied before the search goes on, so "X[] Y[x]" still expands
  // its second bracket. Null has a text and is replaced; undefined is not.
  const std::pair<const char*, const char*> cases[] = {
      {"G1 X[x] Y[y]", "G1 X1.5 Y-2"},
      {"G1 X[foo]", "G1 X[foo]"},
      {"G1 X[1+]", "G1 X[1+]"},
      {"(comment [three])", "(comment 3)"},
      {"G1 X[1/3]", "G1 X0.3333333333333333"},
      {"G1 X[2*5]", "G1 X10"},
      {"G1 X[a[0]]", "G1 X[a[0]]"},  // brackets do not nest: the text "a[0" does not parse
      {"G1 X[a.join('')]", "G1 X45"},
      {"[]", "[]"},
      {"X[] Y[x]", "X[] Y1.5"},
      {"G1 X[x", "G1 X[x"},
      {"G1 X[x] Y[y", "G1 X1.5 Y[y"},
      {"G1 ]X[x]", "G1 ]X1.5"},
      {"[x = 1]", "[x = 1]"},
      {"[nosuchname.z]", "[nosuchname.z]"},
      {"[a[5]]", "[a[5]]"},  // the text "a[5" does not parse either
      {"[a.b]", "[a.b]"},    // undefined stays as written
      {"[null]", "null"},
      {"[name][x]", "tool1.5"},
      {"[ '[x]' ]", "[ '[x]' ]"},  // the first ] ends the expression: "'[x" fails
      {"[`${x}`]", "1.5"},
      {"[1e21] [0.000001] [-0]", "1e+21 0.000001 0"},
      {"no brackets at all ; (x)", "no brackets at all ; (x)"},
      {"", ""},
      {"[1;2]", "1"},
      {"[x] ; trailing [y]", "1.5 ; trailing -2"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(translate(line, scope), expected) << line;
}

// What the controller makes of a program line before sending it: "send …",
// "message …" or nothing for an assignment line.
std::string expand(std::string_view line, Object& scope) {
  // An empty result means the line is no builtin and is sent after expansion.
  const auto kind = gcode::builtin(line);
  if (!kind) return "send " + translate(line, scope);
  switch (kind->kind) {
    case gcode::Builtin::Kind::Message: return "message " + translate(kind->text, scope);
    // The argument goes to wait_dwell without passing through translate, so brackets in it are not
    // expanded here.
    case gcode::Builtin::Kind::Wait: return "send " + gcode::wait_dwell(kind->text);
    case gcode::Builtin::Kind::Expression: assign(kind->text, scope); return "";
  }
  return "?";
}

TEST(LineExpansion, ProgramLinesThroughTheLinePipeline) {
  Object scope = controller_scope();
  // The lines share one scope and depend on their order: x = 2 makes waiting 3, and msgbox 5 +
  // waiting 3 gives X8. "%msgbox" and "%waiting" check that a name merely beginning with msg or
  // wait is still an assignment. The array is filled from index 1, then index 0, so the join
  // yields "A:2".
  const std::pair<const char*, const char*> program[] = {
      {"%x = 2, y = x * 3", ""},
      {"G1 X[x] Y[y/4] (c [x])", "send G1 X2 Y1.5 (c 2)"},
      {"%msg Depth [x * 1.5] mm ; note", "message Depth 3 mm"},
      {"%MSG [pos.x]", "message [pos.x]"},
      {"%wait", "send G4 P0.5"},
      {"%wait 2", "send G4 P2"},
      {"%msgbox = 5", ""},
      {"%waiting = x + 1 ; counts", ""},
      {"G0 X[msgbox + waiting]", "send G0 X8"},
      {"%global.passes = 2", ""},
      {"%global.passes += 1", ""},
      {"G1 Z[-global.passes]", "send G1 Z-3"},
      {"%", ""},
      {"G1 X[foo]", "send G1 X[foo]"},
      {"%a[1] = x, a[0] = 'A'", ""},
      {"[a.join(':')]", "send A:2"},
  };
  for (const auto& [line, expected] : program) EXPECT_EQ(expand(line, scope), expected) << line;
  // The text after ";" on the assignment line took no part in the value.
  EXPECT_EQ(var(scope, "waiting"), "3");
}

TEST(LineExpansion, TranslateDoesNotChangeTheScope) {
  Object scope = controller_scope();
  // A copy taken beforehand, since the comparison needs the state from before the call. The
  // assignment inside the bracket has no value, so its text stays and global gains no member q.
  const Object before = scope;
  EXPECT_EQ(translate("G1 X[global.q = 1] Y[posx]", scope), "G1 X[global.q = 1] Y12.5");
  EXPECT_TRUE(value::structural_equals(Value::object(before), Value::object(scope)));
}

}  // namespace
}  // namespace cnc_gcode::expression
