#include <benchmark/benchmark.h>

#include <vector>

#include "generator.hpp"
#include "job-library/text.hpp"

namespace {

using bench_programs::Kind;
using bench_programs::lines_of;

// Target: at least 3 M lines/s.
void BM_ParsedLines(benchmark::State& state) {
  const auto lines = lines_of(static_cast<Kind>(state.range(0)), 100'000);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto p = job_library::text::Parsed::parse(l);
      benchmark::DoNotOptimize(p);
    }
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
  state.SetLabel(std::string(bench_programs::name(static_cast<Kind>(state.range(0)))));
}
BENCHMARK(BM_ParsedLines)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The word reading of plain lines alone, as the product writer does it.
void BM_PlainWords(benchmark::State& state) {
  const auto lines = lines_of(static_cast<Kind>(state.range(0)), 100'000);
  std::vector<job_library::text::Word> words;
  std::vector<std::int64_t> g, m;
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(job_library::text::plain_words(l, nullptr, words, g, m));
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PlainWords)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

#include <cstdio>

#include "../cnc_gcode/program.hpp"
#include "job-library/produce.hpp"

namespace {

// The lines of the upload benchmark's program (tests/perf/upload.sh): plain
// G1 moves with two axes and a feed, about 26 bytes each.
std::string upload_program(std::size_t bytes) {
  std::string block;
  char line[64];
  for (int i = 0; i < 4096; ++i) {
    const int n = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", i % 97, i % 1000, i % 89,
                                (i * 7) % 1000);
    block.append(line, static_cast<std::size_t>(n));
  }
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out.append(block, 0, std::min(block.size(), bytes - out.size()));
  return out;
}

// A CAM program as a post-processor writes it, `bytes` long: line numbers,
// straight moves and arcs in both forms, plunges with a trailing `;` comment,
// comment lines, tool changes and coolant with a comment in parentheses.
std::string cam_program(std::size_t bytes) {
  std::string block;
  for (const auto& l : bench_program::lines(20'000)) {
    block += l;
    block += '\n';
  }
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out.append(block, 0, std::min(block.size(), bytes - out.size()));
  return out;
}

// Target: at least 300 MiB/s. G-code parsing alone, as the upload's analysis
// does it: lines cut from 64 KiB reads and each read into a `Parsed` without
// tokens (argument 1), and for comparison with the tokens and each line copied
// out of the read buffer (argument 0). Where the time goes: the lines alone
// (argument 2) and the lines with their words alone, without the texts of a
// `Parsed` (argument 3). The second argument picks the program: 0 the
// upload's plain moves, 1 the CAM program with comments and line numbers.
// The parsing figure is argument 1 on the CAM program (way:1/cam:1), the
// closer of the two to what users upload; the target holds for both.
void BM_ParseProgram(benchmark::State& state) {
  const auto way = state.range(0);
  const bool as_analysis = way == 1;
  const std::string program = state.range(1) == 0 ? upload_program(32u << 20) : cam_program(32u << 20);
  job_library::text::Parsed parsed;
  std::string copied;
  std::string_view line;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    job_library::produce::BytesReader in(program);
    job_library::produce::LineReader reader(in);
    std::uint64_t words = 0;
    if (way == 2) {
      while (*reader.next(line)) words += job_library::produce::without_ending(line).size();
    } else if (way == 3) {
      while (*reader.next(line)) {
        job_library::text::plain_words(job_library::produce::without_ending(line), nullptr, parsed.words, parsed.g,
                                       parsed.m);
        words += parsed.words.size();
      }
    } else if (as_analysis) {
      while (*reader.next(line)) {
        parsed.assign_words(job_library::produce::without_ending(line));
        words += parsed.words.size();
      }
    } else {
      while (*reader.next(copied)) {
        parsed.assign(job_library::produce::without_ending(copied));
        words += parsed.words.size();
      }
    }
    benchmark::DoNotOptimize(words);
    bytes += static_cast<std::int64_t>(program.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseProgram)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"way", "cam"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
