// Reading a program line by line as job processing does: comments stripped,
// tokens, modes, frames and the refusal check, with arcs built where they
// stand. The state held across lines is fixed in size, so memory does not
// grow with the program's length; the peak resident size is reported.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "program.hpp"
#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/line.hpp"
#include "cnc-gcode/modes.hpp"

namespace gcode = cnc_gcode::gcode;
namespace grbl = cnc_gcode::grbl;
using namespace cnc_gcode::modes;

namespace {

// A pool of distinct lines; longer programs cycle through it.
const std::vector<std::string>& pool() {
  // Built on the first call, which the benchmarks make before their timed loops. The power-of-two
  // size lets them wrap the index with a mask.
  static const std::vector<std::string> lines = bench_program::lines(1 << 16);
  return lines;
}

// Linux gives `ru_maxrss` in KiB, hence the division. It is a high-water mark for the whole
// process and never falls, so a later benchmark reports at least what an earlier one reached.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The last word with the letter wins, as in "X1 X2", which gives 2. Words without a value are
// passed over, and no match gives an empty optional.
std::optional<double> last(std::span<const gcode::Word> words, char letter) {
  std::optional<double> v;
  for (const auto& w : words) {
    if (w.letter == letter && w.value) v = w.value;
  }
  return v;
}

// Modes, frames, position and feed carry over from line to line, so lines must arrive in program
// order. The token and word vectors are members so that their storage is reused.
struct Reader {
  Modes modes;
  Frames frames;
  Point machine;
  double feed = 0;
  std::vector<gcode::Token> toks;
  std::vector<gcode::Word> words;
  Commands commands;
  std::uint64_t refused = 0;
  std::uint64_t arcs = 0;

  void line(std::string_view raw, bool with_arcs) {
    const std::string code = gcode::strip_comments(raw);
    gcode::tokens(code, toks);
    gcode::words_of(toks, words);
    commands.assign(words);
    // Checked before the line's own modes and feed are taken over, so the check sees the state the
    // previous lines left. A refused line is counted but still applied.
    if (grbl::refusal(code, words, modes, feed)) ++refused;
    // Applied before the target is worked out, so a G91 on this line already governs its own move.
    modes.apply(words);
    frames.apply(words, commands, modes, machine);
    if (const auto f = last(words, 'F')) feed = *f;
    Point target = machine;
    const auto x = last(words, 'X');
    const auto y = last(words, 'Y');
    const auto z = last(words, 'Z');
    // From X10, a word X5 leads to 15 in relative mode and to 5 in absolute mode. An axis without
    // a word stays where it is.
    if (modes.relative) {
      target = {target.x + x.value_or(0), target.y + y.value_or(0), target.z + z.value_or(0)};
    } else {
      target = {x.value_or(target.x), y.value_or(target.y), z.value_or(target.z)};
    }
    const auto kind = modes.motion.kind;
    // Motion is modal, so a line with only coordinates can continue an arc from an earlier G2 or
    // G3.
    if (with_arcs && (x || y) &&
        (kind == Motion::Kind::Clockwise || kind == Motion::Kind::CounterClockwise)) {
      cnc_gcode::arc::ArcWords aw;
      aw.clockwise = kind == Motion::Kind::Clockwise;
      aw.offsets = {last(words, 'I'), last(words, 'J'), last(words, 'K')};
      aw.radius = last(words, 'R');
      aw.axes = {x.has_value(), y.has_value(), z.has_value()};
      if (const auto arc = cnc_gcode::arc::Arc::make(modes.plane, false, machine, target, aw)) {
        benchmark::DoNotOptimize(arc->extents());
        benchmark::DoNotOptimize(arc->segments(0.01));
        ++arcs;
      }
    }
    // Moved last, because the arc above starts from the old position.
    machine = target;
  }
};

void run(benchmark::State& state, bool with_arcs) {
  const auto& lines = pool();
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A fresh reader makes each iteration start from the same state. A million lines pass through
    // the pool about 15 times.
    Reader r;
    for (std::size_t i = 0; i < count; ++i) r.line(lines[i & (lines.size() - 1)], with_arcs);
    benchmark::DoNotOptimize(r.refused);
    benchmark::DoNotOptimize(r.arcs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_TokensModesFramesRefusal(benchmark::State& state) { run(state, false); }
void BM_WithArcs(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_TokensModesFramesRefusal)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithArcs)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

void BM_TokensOnly(benchmark::State& state) {
  const auto& lines = pool();
  std::vector<gcode::Token> toks;
  std::size_t i = 0;
  for (auto _ : state) {
    gcode::tokens(lines[i++ & (lines.size() - 1)], toks);
    benchmark::DoNotOptimize(toks.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokensOnly);

}  // namespace
