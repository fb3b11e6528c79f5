// Line expansion as the controller runs it before sending each line: a line
// without brackets must pass through at a million lines per second or more,
// a line with two bracketed expressions against a scope of 40 variables at a
// hundred thousand lines per second or more.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cnc-gcode/expression/expand.hpp"

using cnc_gcode::expression::Object;
using cnc_gcode::expression::Value;
namespace expression = cnc_gcode::expression;

namespace {

// About what the controller keeps for a program: its machine variables and a
// few the program assigned, 40 in all.
Object forty_variables() {
  Object scope;
  scope.set("global", Value::object(Object::from_pairs({{"depth", Value::number(3)}})));
  for (const char* name : {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"})
    scope.set(name, Value::number(1.25));
  for (char axis : std::string_view("xyzabc")) {
    scope.set(std::string{'m', 'p', 'o', 's', axis}, Value::number(-12.5));
    scope.set(std::string{'p', 'o', 's', axis}, Value::number(7.5));
  }
  scope.set("modal", Value::object(Object::from_pairs({{"motion", Value::string("G1")},
                                                       {"wcs", Value::string("G54")},
                                                       {"units", Value::string("G21")}})));
  scope.set("tool", Value::number(2));
  scope.set("params", Value::object(Object::from_pairs({{"TLO", Value::string("0.000")}})));
  for (int i = 0; scope.size() < 38; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'v');
    scope.set(std::move(name), Value::number(i * 0.5));
  }
  scope.set("step", Value::number(0.25));
  scope.set("x", Value::number(10));
  return scope;
}

std::vector<std::string> plain_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 256; ++i)
    lines.push_back("G1 X" + std::to_string(i * 0.5) + " Y" + std::to_string(100 - i) +
                    " F1500 (pass " + std::to_string(i) + ")");
  return lines;
}

void BM_TranslatePlainLine(benchmark::State& state) {
  const Object scope = forty_variables();
  const auto lines = plain_lines();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::string out = expression::translate(lines[i++ & 255], scope);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TranslatePlainLine);

void BM_TranslateTwoExpressions(benchmark::State& state) {
  const Object scope = forty_variables();
  const std::string line = "G1 X[x + step * 4] Z[-global.depth / 2] F1500";
  for (auto _ : state) {
    std::string out = expression::translate(line, scope);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TranslateTwoExpressions);

void BM_AssignLine(benchmark::State& state) {
  Object scope = forty_variables();
  for (auto _ : state) {
    expression::assign("x = x + step, global.depth = global.depth - 0.1", scope);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AssignLine);

}  // namespace
