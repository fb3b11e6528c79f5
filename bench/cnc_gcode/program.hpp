#pragma once
// A generated program of the kind the library reads all day: rapid and feed
// moves, arcs in centre and radius form, comments, tool and spindle codes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench_program {

// `count` lines of a realistic program; deterministic.
inline std::vector<std::string> lines(std::size_t count, std::uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coord(-150.0, 150.0);
  std::uniform_real_distribution<double> small(0.5, 20.0);
  std::vector<std::string> out;
  out.reserve(count);
  out.push_back("G21 G90 G94 G17 G54 (metric, absolute)");
  out.push_back("M3 S12000");
  std::size_t n = 10;
  while (out.size() < count) {
    const auto pick = rng() % 100;
    std::string line = fmt::format("N{} ", n);
    n += 10;
    if (pick < 45) {
      line += fmt::format("G1 X{:.3f} Y{:.3f} F{}", coord(rng), coord(rng), 600 + rng() % 900);
    } else if (pick < 55) {
      line += fmt::format("G0 X{:.3f} Y{:.3f} Z{:.2f}", coord(rng), coord(rng), small(rng));
    } else if (pick < 70) {
      // Centre form: the centre lies at a random offset; the end is on the circle.
      const double i = small(rng);
      const double j = small(rng);
      line += fmt::format("G{} X{:.4f} Y{:.4f} I{:.4f} J{:.4f}", 2 + rng() % 2, 2 * i, 2 * j, i, j);
    } else if (pick < 80) {
      line += fmt::format("G{} X{:.3f} Y{:.3f} R{:.3f}", 2 + rng() % 2, small(rng), small(rng),
                          25.0 + small(rng));
    } else if (pick < 88) {
      line += fmt::format("G1 Z{:.3f} F300 ; plunge", -small(rng) / 10);
    } else if (pick < 93) {
      line += "(contour pass, finishing allowance 0.1 mm)";
    } else if (pick < 96) {
      line += fmt::format("M5\nT{} M6", 1 + rng() % 8);
    } else if (pick < 98) {
      line += fmt::format("G91 G0 Z{:.1f}", small(rng));
      out.push_back(line);
      line = "G90";
    } else {
      line += "M8 (coolant on)";
    }
    // A line with an embedded newline stands for two lines.
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      out.push_back(line.substr(0, nl));
      line = line.substr(nl + 1);
    }
    out.push_back(std::move(line));
  }
  out.resize(count);
  return out;
}

}  // namespace bench_program
