// Throughput of the compact writer and the strict reader on a history-like
// document: records with texts, counts and floats, and a long trace of pairs.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

// Appends to `out` without clearing it. The fixed seed makes each call write the same text, so
// sizes and rates can be compared between runs.
void write_document(std::string& out, std::size_t records) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coord(-500, 500);
  json::Writer w(out);
  w.begin_array();
  for (std::size_t i = 0; i < records; ++i) {
    w.begin_object();
    w.key("id");
    w.string("run-" + std::to_string(i));
    w.key("name");
    // The inner quotes make the writer escape something in every record.
    w.string("pocket \"deep\" 3mm.nc");
    w.key("programLines");
    w.unsigned_number(120000 + i);
    w.key("startedAt");
    w.signed_number(1765800000000 + static_cast<std::int64_t>(i));
    w.key("bounds");
    w.begin_object();
    for (const char* k : {"x", "y", "z"}) {
      w.key(k);
      // Rounded to three decimals, as 12.3456 becomes 12346 / 1000 = 12.346, so these floats are
      // short; the unrounded ones in the trace below need many more digits.
      w.float_number(std::round(coord(rng) * 1000) / 1000);
    }
    w.end_object();
    w.key("overrides");
    w.begin_array();
    // Twenty entries of three numbers: a multiple of 250 from 0 to 4750, a whole-valued float and
    // a random one.
    for (int j = 0; j < 20; ++j) {
      w.begin_array();
      w.unsigned_number(static_cast<std::uint64_t>(j) * 250);
      w.float_number(100.0);
      w.float_number(coord(rng));
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// Built on first use and then shared by the benchmarks that parse, so they all work on the same
// 2000 records.
const std::string& document() {
  static const std::string text = [] {
    std::string s;
    write_document(s, 2000);
    return s;
  }();
  return text;
}

// Includes the cost of making the data, such as random numbers and id strings, not just that of
// writing it.
void BM_CompactWriterStream(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Empties the text but in practice keeps its memory, so later iterations hardly allocate.
    out.clear();
    write_document(out, 2000);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactWriterStream);

void BM_CompactWriterValue(benchmark::State& state) {
  // Parsed before the loop: only writing the finished value is timed, unlike in the streaming
  // benchmark above.
  const json::Value v = *json::parse(document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::append_compact(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactWriterValue);

void BM_FloatWriter(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> values(4096);
  // Drawn beforehand, so the random generator is not timed.
  for (auto& v : values) v = d(rng);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (double v : values) json::append_float(out, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FloatWriter);

void BM_StrictReaderToValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReaderToValue);

// Walks the whole document without building a value, which gives a baseline for the two other
// readers.
void BM_StrictReaderSkip(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    json::Reader r(text);
    auto ok = r.skip();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReaderSkip);

// Reads each record straight into local variables, with no json::Value in between.
void BM_StrictReaderTypedRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    json::Reader r(text);
    std::uint64_t lines = 0;
    if (!r.begin_array("a sequence")) state.SkipWithError("not an array");
    // The dereference unwraps the result; the flag inside it ends the loop after the last element.
    while (*r.next_element()) {
      std::string id, name;
      std::uint64_t program_lines = 0;
      std::int64_t started = 0;
      // Binds four of the six keys that write_document puts in a record; `bounds` and `overrides`
      // have no target here.
      const json::TextField fields[] = {
          json::text_field("id", json::Presence::required, id),
          json::text_field("name", json::Presence::required, name),
          json::text_field("programLines", json::Presence::required, program_lines),
          json::text_field("startedAt", json::Presence::required, started),
      };
      if (!json::read_record(r, "struct JobRecord", fields)) state.SkipWithError("unreadable");
      // Using a value from each record, together with DoNotOptimize below, keeps the reads from
      // being dropped as unused.
      lines += program_lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReaderTypedRecords);

}  // namespace
