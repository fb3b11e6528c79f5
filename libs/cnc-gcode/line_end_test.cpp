#include "cnc-gcode/line_end.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace cnc_gcode_line_end_test {

// The end found is the first LF or CR, or the stop, from every start to every
// stop of buffers where either stands anywhere (also in the last bytes, which
// are read one by one) or nowhere.
TEST(LineEnd, FindsTheFirstLfOrCrAndReadsNothingPastTheStop) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 120; ++round) {
    std::string bytes(80, 'x');
    for (auto& c : bytes) c = static_cast<char>(rng() % 256);
    // Clear some rounds of every LF and CR, and put one or two back.
    if (round % 2 == 0) {
      for (auto& c : bytes)
        if (c == '\n' || c == '\r') c = 'y';
      for (std::uint64_t k = rng() % 3; k > 0; --k) bytes[rng() % bytes.size()] = rng() % 2 ? '\n' : '\r';
    }
    for (std::size_t from = 0; from < 20; ++from) {
      for (std::size_t to = from; to <= bytes.size(); ++to) {
        // A copy of exactly [from, to), so that the sanitizers catch a read past it.
        const std::vector<char> window(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(to));
        const char* p = window.data();
        const char* stop = p + window.size();
        const char* want = p;
        while (want < stop && *want != '\n' && *want != '\r') ++want;
        ASSERT_EQ(cnc_gcode::text::line_end(p, stop) - p, want - p) << round << " " << from << " " << to;
      }
    }
  }
}

}  // namespace cnc_gcode_line_end_test
