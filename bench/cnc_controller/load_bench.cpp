// The controller's load of a 256 MiB program, the size of the largest upload:
// read through to count its lines (argument 0), or taking the count that the
// upload's analysis made while it read the program (argument 1; target: no
// reading at all, whatever the size).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cnc-controller/program.hpp"
#include "cnc-controller/sender.hpp"

namespace controller_load_bench {

namespace fs = std::filesystem;
namespace program = cnc_controller::program;

// Opens and sizes the file through a plain `FileSource`, and adds the one thing that differs:
// `counted_lines()` answers with the number given to the constructor. That number is not checked
// against the file here, so the caller must pass the true count.
class Counted final : public program::ProgramSource {
 public:
  Counted(fs::path path, std::uint64_t lines) : file_(std::move(path)), lines_(lines) {}
  support::Result<std::unique_ptr<program::ByteStream>> open() const override { return file_.open(); }
  std::uint64_t size() const override { return file_.size(); }
  std::optional<std::uint64_t> counted_lines() const override { return lines_; }

 private:
  program::FileSource file_;
  std::uint64_t lines_;
};

// Set once the program has been generated. Cleanup tests it first, because calling
// `program_file()` merely to learn the path would write the whole 256 MiB.
bool written = false;

// The upload benchmark's program (tests/perf/upload.sh), written once.
const fs::path& program_file() {
  // The lambda runs on the first call only, and later calls return the same path. The process id
  // in the name keeps concurrent runs from sharing a file.
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("vantrel-load-bench-" + std::to_string(::getpid()) + ".gcode");
    std::string block;
    char line[64];
    for (int i = 0; i < 4096; ++i) {
      // For i = 100 this gives "G1 X3.100 Y11.700 F1200".
      const int n = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", i % 97, i % 1000, i % 89,
                                  (i * 7) % 1000);
      block.append(line, static_cast<std::size_t>(n));
    }
    std::ofstream out(p, std::ios::binary);
    for (std::size_t left = std::size_t{256} << 20; left > 0;) {
      // The last write is cut to the bytes left, so the size is exact even if the final line is
      // not whole.
      const std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    written = true;
    return p;
  }();
  return path;
}

void BM_LoadUpload(benchmark::State& state) {
  const bool counted = state.range(0) == 1;
  const fs::path& path = program_file();
  std::uint64_t lines = 0;
  {
    // An untimed load through the uncounted source sets the line total that each timed load must
    // match.
    cnc_controller::sender::Sender s;
    if (s.load("count", std::make_shared<program::FileSource>(path))) state.SkipWithError("cannot load");
    lines = s.total;
  }
  for (auto _ : state) {
    cnc_controller::sender::Sender s;
    std::shared_ptr<const program::ProgramSource> source;
    if (counted)
      source = std::make_shared<Counted>(path, lines);
    else
      source = std::make_shared<program::FileSource>(path);
    if (s.load("upload", source)) state.SkipWithError("cannot load");
    if (s.total != lines) state.SkipWithError("another count");
  }
  state.counters["lines"] = static_cast<double>(lines);
}
// Wall-clock time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_LoadUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct RemoveProgram {
  ~RemoveProgram() {
    if (!written) return;
    std::error_code ec;
    fs::remove(program_file(), ec);
  }
} remove_program;

}  // namespace controller_load_bench
