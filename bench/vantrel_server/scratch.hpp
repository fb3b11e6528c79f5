#pragma once
// What the benches that work on files share: a fresh scratch folder of their
// own, and the process's peak memory, to tell how far one run made it grow.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bench_scratch {

// An empty folder `name` below $VANTREL_BENCH_DIR (default: the system's
// temporary folder), in a folder of the bench `bench` and this process.
inline std::filesystem::path folder(std::string_view bench, const std::string& name) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("VANTREL_BENCH_DIR");
  fs::path dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                 ("vantrel-" + std::string(bench) + "-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The peak resident set of the process in bytes ("VmHWM").
inline std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Forgets the peak so that the next reading shows this run's own growth.
inline void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace bench_scratch
