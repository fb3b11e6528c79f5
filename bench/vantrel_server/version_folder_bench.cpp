// Building a version folder beside one of 10,000 files (in 100 folders):
// every unchanged file is hard-linked, one new driver copied in (target:
// under 1 s).

#include <unistd.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "server/update/layout.hpp"

namespace version_folder_bench {

namespace fs = std::filesystem;

void BuildVersionOfTenThousandFiles(benchmark::State& state) {
  // Both version folders lie below this one root, and so on one filesystem, which hard links
  // require; the process id keeps concurrent runs apart.
  const fs::path root = fs::temp_directory_path() / ("vantrel-bench-layout-" + std::to_string(::getpid()));
  const fs::path cur = root / "versions" / "1.0.0";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(cur / ("lib" + std::to_string(d)));
    // Each temporary stream closes at the end of its statement, so the contents are written out
    // before the build starts. A file holds just its number, 0 to 99, so the cost measured is per
    // file, not per byte.
    for (int f = 0; f < 100; ++f) std::ofstream(cur / ("lib" + std::to_string(d)) / ("f" + std::to_string(f))) << f;
  }
  std::ofstream(root / "driver") << "new driver";
  const std::map<update::Component, std::string> components{{update::Component::core, "1.0.0"},
                                                            {update::Component::driver, "1.1.0"}};
  for (auto _ : state) {
    auto built = update::layout::build_version(root, "1.0.0", "1.1.0", update::Platform::linux_x64,
                                               {{update::Component::driver, root / "driver"}}, components);
    if (!built) state.SkipWithError("the version was not built");
    // Every iteration builds 1.1.0 again, so the folder is removed in between, with the clock
    // stopped to keep the deletion out of the result.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root / "versions" / "1.1.0", ec);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BuildVersionOfTenThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace version_folder_bench
