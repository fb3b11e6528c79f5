// Analysis, grid production and pass-through over generated programs, and the
// peak memory of production for a small and a large source.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "generator.hpp"
#include "job-library/analysis.hpp"
#include "job-library/produce.hpp"
#include "job-library/test_support.hpp"
#include "json/text.hpp"

namespace {

using namespace job_library;
using bench_programs::Kind;
using test_support::opener;

// A generated program read like a file, without ever holding it whole.
class GeneratedReader : public produce::ByteReader {
 public:
  GeneratedReader(Kind kind, std::uint64_t lines) : gen_(kind, lines) {}
  // Fills `into` across line borders: a line that does not fit is cut, and `pos_` remembers where
  // the next call goes on. The count is shorter than `into` only once the generator has run out,
  // and 0 when nothing was left at all. It never returns an error.
  support::Result<std::size_t> read(std::span<char> into) override {
    std::size_t done = 0;
    while (done < into.size()) {
      // True on the first call too, since `line_` and `pos_` start empty, so no separate start-up
      // step is needed.
      if (pos_ == line_.size()) {
        if (!gen_.next(line_)) {
          pos_ = 0;
          break;
        }
        // The ending becomes part of the line before its size is taken below, so it is copied, or
        // cut off, like any other byte.
        line_ += '\n';
        pos_ = 0;
      }
      // With 10 bytes free and a fresh line of 25, n is 10 and `pos_` becomes 10; the next call
      // copies the other 15.
      const std::size_t n = std::min(into.size() - done, line_.size() - pos_);
      std::memcpy(into.data() + done, line_.data() + pos_, n);
      done += n;
      pos_ += n;
    }
    return done;
  }

 private:
  bench_programs::Generator gen_;
  std::string line_;
  std::size_t pos_ = 0;
};

// Drops the product and only adds up its size, so that no storage cost enters the timings.
class NullSink : public produce::Sink {
 public:
  support::Result<> write_all(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  support::Result<> flush() override { return {}; }
  std::uint64_t bytes_ = 0;
};

// Reads `in` to its end, so a caller that needs the source again must open a new reader. `line`
// and `parsed` live outside the loop and are reused for each line.
schema::Analysis analyse(produce::ByteReader& in) {
  analysis::Pass pass;
  produce::LineReader lines(in);
  std::string line;
  text::Parsed parsed;
  std::uint64_t n = 0;
  // The dereference unwraps the result; the loop runs on the flag inside it, which turns false
  // when no line is left.
  while (*lines.next(line)) {
    parsed.assign(produce::without_ending(line));
    // Counted up before use, so the first line has number 1.
    pass.line(++n, parsed);
  }
  return std::move(pass).finish();
}

// Lists every cell as kept, row by row and counted from 1: grid(2, 2) gives
// [1,1],[2,1],[1,2],[2,2].
schema::Operation grid(int columns, int rows) {
  std::string kept;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= columns; ++c) kept += fmt::format("{}[{},{}]", kept.empty() ? "" : ",", c, r);
  // In the format text a doubled brace stands for one literal brace; the single pairs take
  // columns, rows and the kept list.
  auto params = json::parse(fmt::format(
      R"({{"columns":{},"rows":{},"gap":1,"pitch":{{"x":400,"y":400}},"kept":[{}],"order":"rowsSerpentine",)"
      R"("link":{{"machineZ":-2,"spindleDwellSeconds":1}}}})",
      columns, rows, kept));
  return schema::Operation{"grid", 1, "", *params};
}

// Target: at least 1 M lines/s.
void BM_Analysis(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  // Built whole before the loop, so generating the text is not timed. The line count here has to
  // match the one given to SetItemsProcessed.
  const std::string program = bench_programs::program(kind, 200'000);
  for (auto _ : state) {
    produce::BytesReader in(program);
    auto a = analyse(in);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 200'000);
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_Analysis)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Target: at least 1.5 M product lines/s.
void BM_GridProduction(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::string program = bench_programs::program(kind, 100'000);
  produce::BytesReader in(program);
  // Made once, outside the timing. It uses up `in`; production gets its source through `opener`
  // instead.
  const auto analysis = analyse(in);
  const std::vector<schema::Operation> ops = {grid(2, 2)};
  std::uint64_t lines = 0;
  for (auto _ : state) {
    NullSink sink;
    auto p = produce::produce(opener(program), analysis, ops, {}, sink, [](const provenance::Run&) {});
    // A failed run adds no lines, so the rate counts only what was produced: product lines, not
    // source lines.
    if (!p) state.SkipWithError(p.error().message().c_str());
    else lines += p->lines;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_GridProduction)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Target: at least 500 MB/s, SHA-256 included.
void BM_PassThrough(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::string program = bench_programs::program(kind, 400'000);
  produce::BytesReader in(program);
  const auto analysis = analyse(in);
  for (auto _ : state) {
    NullSink sink;
    // No operations are given, which makes this the pass-through case.
    auto p = produce::produce(opener(program), analysis, {}, {}, sink, [](const provenance::Run&) {});
    benchmark::DoNotOptimize(p);
  }
  // The rate is taken from the source's size, not from what the sink counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * program.size()));
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_PassThrough)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The peak resident memory of a child that analyses and then produces a 2 x 1
// grid of a generated source of `lines` lines, streamed; in KiB.
long peak_kib(std::uint64_t lines) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The peak of a process never falls again, so each size is measured in a child of its own. If
  // fork fails, the parent's path below still ends: no writer is left, the read finds the end of
  // the pipe and -1 is returned.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    GeneratedReader in(Kind::finishing3d, lines);
    const auto analysis = analyse(in);
    NullSink sink;
    // The analysis has already read `in` to its end, so production opens a new generator. It needs
    // the same kind and line count, or the analysis would not belong to the source.
    auto open = [lines]() -> support::Result<std::unique_ptr<produce::ByteReader>> {
      return std::make_unique<GeneratedReader>(Kind::finishing3d, lines);
    };
    auto p = produce::produce(open, analysis, {grid(2, 1)}, {}, sink, [](const provenance::Run&) {});
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!p) fmt::print(stderr, "production failed: {}\n", p.error().to_string());
    // Linux gives ru_maxrss in KiB; -1 tells the parent that production failed.
    const long kib = p ? usage.ru_maxrss : -1;
    (void)!write(fds[1], &kib, sizeof kib);
    // Leaves without exit handlers or flushing stdio buffers, which are copies of the parent's and
    // could be printed twice.
    _exit(0);
  }
  // Must come before the read: while the parent holds a write end, a child that died without
  // writing would leave the read waiting forever.
  close(fds[1]);
  // Stays -1 if the child sends nothing.
  long kib = -1;
  (void)!read(fds[0], &kib, sizeof kib);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "child ended with status {}\n", status);
  return kib;
}

// Target: the same peak for 100 k and 10 M source lines, within 10 MB.
void BM_PeakMemory(benchmark::State& state) {
  long small = 0, large = 0;
  for (auto _ : state) {
    small = peak_kib(100'000);
    large = peak_kib(10'000'000);
  }
  state.counters["peak_100k_MiB"] = static_cast<double>(small) / 1024;
  state.counters["peak_10M_MiB"] = static_cast<double>(large) / 1024;
  state.counters["growth_MiB"] = static_cast<double>(large - small) / 1024;
}
// One iteration is enough: it runs both children, and the counters would keep only the last
// iteration's values anyway.
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
