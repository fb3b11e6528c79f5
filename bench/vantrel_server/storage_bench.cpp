// The storage's costs on the paths users wait for:
// - storing a 256 MiB program, SHA-256 and line count included (target: at
//   least 500 MB/s), with the process's memory growing by less than 16 MiB
//   whatever the size;
// - counting the lines of a program when it is pinned (target: 1 GB/s);
// - saving a run into a history of 1,000 entries (target: under 100 ms plus
//   the syncs of its two files; the sync share is measured on its own);
// - opening a history of 1,000 records with 1 MB traces, with its index and
//   with the index lost (target: under 0.5 s, the rebuilt index written back).
//
// Scratch goes below $VANTREL_BENCH_DIR (default: the system's temporary
// folder); the opening benchmark writes about 1 GB there.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.hpp"
#include "server/history/record.hpp"
#include "server/history/store.hpp"
#include "server/programs/store.hpp"
#include "support/private_file.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return bench_scratch::folder("storage", name); }
using bench_scratch::peak_rss;
using bench_scratch::reset_peak_rss;

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) (out += hex[d[i] >> 4]) += hex[d[i] & 15];
  return out;
}

// A G-code-like source of `size` bytes made from one repeated block, so that
// the source itself holds no more than a block in memory.
programs::ByteSource gcode_source(std::uint64_t size, std::uint64_t& given) {
  static const std::string block = [] {
    std::string b;
    for (int i = 0; b.size() < 60000; ++i)
      b += "G1 X" + std::to_string(i % 300) + ".125 Y" + std::to_string(i % 211) + ".5 F1200\n";
    return b;
  }();
  given = 0;
  return [size, &given](std::span<char> into) -> support::Result<std::size_t> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - given));
    for (std::size_t done = 0; done < n;) {
      std::size_t at = static_cast<std::size_t>((given + done) % block.size());
      std::size_t k = std::min(n - done, block.size() - at);
      std::copy_n(block.data() + at, k, into.data() + done);
      done += k;
    }
    given += n;
    return n;
  };
}

// The hash of what `gcode_source` gives, computed in one streaming pass.
std::string hash_of_source(std::uint64_t size) {
  std::uint64_t given = 0;
  auto source = gcode_source(size, given);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string piece(65536, '\0');
  for (;;) {
    auto n = source(std::span<char>(piece.data(), piece.size()));
    if (!n || *n == 0) break;
    EVP_DigestUpdate(ctx, piece.data(), *n);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) (out += hex[d[i] >> 4]) += hex[d[i] & 15];
  return out;
}

// An upload with its declared hash: copy, SHA-256, line count, full sync,
// the check of the hash, the rename into place and the first pin.
void StoreProgram(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  auto data = scratch("store-" + std::to_string(state.range(0)));
  auto store = programs::ProgramStore::open(data);
  const std::string declared = hash_of_source(size);
  std::uint64_t growth = 0;
  for (auto _ : state) {
    std::uint64_t given = 0;
    auto source = gcode_source(size, given);
    reset_peak_rss();
    const std::uint64_t before = peak_rss();
    auto pin = store->store_upload(source, declared);
    state.PauseTiming();
    const std::uint64_t after = peak_rss();
    growth = std::max(growth, after > before ? after - before : 0);
    if (!pin) state.SkipWithError(pin.error().text().c_str());
    else pin->reset();  // the last pin deletes the file, outside the measurement
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  fs::remove_all(data);
}
BENCHMARK(StoreProgram)->ArgName("MiB")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void CountLinesOfPinnedProgram(benchmark::State& state) {
  const std::uint64_t size = std::uint64_t{256} << 20;
  auto data = scratch("lines");
  auto store = programs::ProgramStore::open(data);
  std::uint64_t given = 0;
  auto stored = store->store_upload(gcode_source(size, given), hash_of_source(size));
  if (!stored) {
    state.SkipWithError(stored.error().text().c_str());
    return;
  }
  const std::string hash = (*stored)->hash();
  for (auto _ : state) {
    auto pin = store->pin(hash);
    if (!pin || !*pin || (**pin)->lines() != (*stored)->lines()) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(pin);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  stored->reset();
  fs::remove_all(data);
}
BENCHMARK(CountLinesOfPinnedProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run as the recorder leaves it: a few hundred line entries and states.
history::FinishedJob finished_run(const programs::PinRef& program, std::int64_t started_at, int lines) {
  history::RunStart start;
  start.name = "bench " + std::to_string(started_at);
  start.port = "/dev/ttyUSB0";
  start.machine = "bench";
  start.program = program;
  start.started_at = started_at;
  history::JobRecorder rec(std::move(start));
  for (int i = 1; i <= lines; ++i)
    rec.observe(started_at + i * 10, static_cast<std::uint64_t>(i), i % 50 == 0 ? "Hold:0" : "Run",
                {100.0, 100.0, static_cast<double>(100 + i % 3)});
  rec.set_completed();
  return std::move(rec).finish(started_at + lines * 10 + 5, std::nullopt, 0, 1000);
}

// A history folder with `count` entries written straight to disk, each with
// its own small kept program and a trace of `trace_bytes` bytes or so.
void write_history(const fs::path& data, int count, std::size_t trace_bytes) {
  fs::path programs_dir = data / "programs";
  fs::create_directories(programs_dir);
  fs::create_directories(data / "history" / "jobs");
  std::vector<history::JobRecord> records;
  for (int i = 0; i < count; ++i) {
    std::string program = "G0 X" + std::to_string(i) + "\nG1 Y1 F100\n";
    std::string hash = sha256_hex(program);
    std::ofstream(programs_dir / (hash + ".gcode"), std::ios::binary) << program;
    history::JobRecord r;
    r.id = std::to_string(1'000'000 + i);
    r.name = "entry " + std::to_string(i);
    r.program_hash = hash;
    r.program_lines = 2;
    r.program_bytes = program.size();
    r.program_kept = true;
    r.port = "/dev/ttyUSB0";
    r.machine = "bench";
    r.started_at = 1'000'000 + i;
    r.ended_at = r.started_at + 100;
    r.duration_ms = 100;
    r.source = history::KeptSource{hash, true};
    history::JobTrace trace;
    for (std::uint64_t at = 0; trace.lines.size() * 16 < trace_bytes; ++at)
      trace.lines.push_back({at * 7, at + 1});
    trace.states.push_back({0, "Run"});
    std::ofstream(data / "history" / "jobs" / (r.id + ".json"), std::ios::binary)
        << history::record_file_text(r, trace, history::RanJob::as_sent(r));
    records.push_back(std::move(r));
  }
  std::ofstream(data / "history" / "index.json", std::ios::binary) << history::index_text(records);
}

void SaveIntoFullHistory(benchmark::State& state) {
  auto data = scratch("save");
  write_history(data, 1000, 2000);
  auto programs = programs::ProgramStore::open(data);
  auto history = history::HistoryStore::open(data, programs);
  std::int64_t next = 2'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto pin = programs->store_text("G0 X" + std::to_string(next) + "\nG1 Y2 F100\n");
    if (!pin) state.SkipWithError(pin.error().text().c_str());
    auto run = finished_run(*pin, next++, 300);
    pin->reset();
    state.ResumeTiming();
    auto saved = history->save(std::move(run));
    if (!saved) state.SkipWithError(saved.error().chain().c_str());
  }
  if (history->list().size() != 1000) state.SkipWithError("the history did not stay at 1,000 entries");
  fs::remove_all(data);
}
BENCHMARK(SaveIntoFullHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The syncs a save cannot avoid: the record file and the index, each written
// atomically with the same sizes as in the benchmark above.
void SyncsOfASave(benchmark::State& state) {
  auto data = scratch("syncs");
  auto programs = programs::ProgramStore::open(data);
  auto pin = programs->store_text("G0\n");
  auto run = finished_run(*pin, 5, 300);
  run.record.id = "5";
  std::string record = history::record_file_text(run.record, run.trace, history::RanJob::as_sent(run.record));
  std::vector<history::JobRecord> entries(1000, run.record);
  std::string index = history::index_text(entries);
  for (auto _ : state) {
    if (!state::write_private_atomically(data / "jobs" / "5.json", record) ||
        !state::write_private_atomically(data / "index.json", index))
      state.SkipWithError("write failed");
  }
  pin->reset();
  fs::remove_all(data);
}
BENCHMARK(SyncsOfASave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The rebuild as it was before record files were read only up to their
// record: every file read whole and parsed through its trace. Kept to measure
// the rebuild against side by side; not what the store does.
std::size_t rebuild_reading_whole_files(const fs::path& history) {
  std::vector<history::JobRecord> out;
  for (const auto& e : fs::directory_iterator(history / "jobs")) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    auto record = history::read_record_of(bytes);
    if (record) out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
  });
  return out.size();
}

// Target: under 0.5 s with the index lost (mode 1), and the rebuilt index
// written back. Mode 0 reads the index; mode 2 is the earlier whole-file
// rebuild alone, for comparison.
void OpenHistory(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool lost_index = mode != 0;
  static fs::path data;
  if (data.empty()) {
    data = scratch("open");
    write_history(data, 1000, 1'000'000);
  }
  const auto index = data / "history" / "index.json";
  const std::string index_bytes = [&] {
    std::ifstream in(index, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (auto _ : state) {
    state.PauseTiming();
    if (lost_index) fs::remove(index);
    state.ResumeTiming();
    if (mode == 2) {
      if (rebuild_reading_whole_files(data / "history") != 1000) state.SkipWithError("not all records came back");
    } else {
      auto programs = programs::ProgramStore::open(data);
      auto history = history::HistoryStore::open(data, programs);
      if (history->list().size() != 1000) state.SkipWithError("not all records came back");
    }
    state.PauseTiming();
    if (mode == 1) {
      std::ifstream in(index, std::ios::binary);
      auto written = history::read_index(std::string(std::istreambuf_iterator<char>(in), {}));
      if (!written || written->size() != 1000) state.SkipWithError("the rebuilt index was not written back");
    }
    std::ofstream(index, std::ios::binary) << index_bytes;
    state.ResumeTiming();
  }
  if (mode == 1) fs::remove_all(data.parent_path());
}
BENCHMARK(OpenHistory)->ArgName("lost_index")->Arg(0)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
