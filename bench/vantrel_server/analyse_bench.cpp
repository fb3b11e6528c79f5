// The analysis of a large stored program, as an upload's reply waits for it:
// its static analysis, line count and running time estimate, the estimate
// in pieces on the usable cores. The goal is to keep pace with a TLS upload
// over loopback (about 340 MiB/s). Programs:
// - plain: the upload script's absolute G1 moves, where a piece's start is
//   guessed right from the lines just before it;
// - relative: G91 moves throughout, where no guess is ever right and the
//   pieces follow the model from their true starts.
//
// Scratch goes below $VANTREL_BENCH_DIR (default: the system's temporary
// folder); each program is 64 MiB there. Each run tells how far the
// process's peak memory grew.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.hpp"
#include "server/job/analyse.hpp"
#include "server/programs/store.hpp"

// A namespace of its own: the benches of a folder may be compiled as one.
namespace analyse_bench {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return bench_scratch::folder("analyse", name); }
using bench_scratch::peak_rss;
using bench_scratch::reset_peak_rss;

std::string program(bool relative, std::size_t size) {
  std::string block = relative ? "G91\n" : "";
  char line[64];
  for (int i = 0; block.size() < (64u << 10); ++i) {
    if (relative)
      std::snprintf(line, sizeof line, "G1 X%d.%03d Y-%d.%03d F1200\n", i % 3, i % 1000, i % 2, (i * 7) % 1000);
    else
      std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", i % 97, i % 1000, i % 89, (i * 7) % 1000);
    block += line;
  }
  std::string out;
  out.reserve(size + block.size());
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

void BM_AnalyseStored(benchmark::State& state) {
  const bool relative = state.range(0) != 0;
  const std::size_t size = 64u << 20;
  const fs::path dir = scratch(relative ? "relative" : "plain");
  {
    auto store = programs::ProgramStore::open(dir);
    auto pin = store->store_text(program(relative, size));
    if (!pin) {
      state.SkipWithError("cannot store the program");
      return;
    }
    programs::StoredProgram stored(*pin);
    double growth = 0;
    for (auto _ : state) {
      reset_peak_rss();
      const std::uint64_t before = peak_rss();
      auto analysed = job::work::analyse(stored, job_library::estimate::Limits{});
      if (!analysed) {
        state.SkipWithError(analysed.error().chain().c_str());
        break;
      }
      benchmark::DoNotOptimize(analysed->estimate.totals);
      growth = std::max(growth, static_cast<double>(peak_rss() - before) / (1 << 20));
    }
    state.counters["peak_growth_MiB"] = growth;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  }
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_AnalyseStored)->ArgName("relative")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace analyse_bench
