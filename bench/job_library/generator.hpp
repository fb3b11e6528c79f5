#pragma once
// Deterministic programs of the kinds a job library meets, made line by line
// so that a program of ten million lines never sits in memory:
//   finishing3d  3D finishing: a raster of very short G1 moves over a surface
//   cam2d        2D contours and pockets, 40 % of the moves G2/G3 arcs
//   laser        laser raster: G1 with S power changes, M4 dynamic power
//   drilling     G81-free peck drilling written out as G0/G1 moves
// The same kind, seed and count always give the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bench_programs {

enum class Kind { finishing3d, cam2d, laser, drilling };

inline std::string_view name(Kind k) {
  switch (k) {
    case Kind::finishing3d: return "finishing3d";
    case Kind::cam2d: return "cam2d";
    case Kind::laser: return "laser";
    case Kind::drilling: return "drilling";
  }
  return "?";
}

class Generator {
 public:
  Generator(Kind kind, std::uint64_t lines, std::uint64_t seed = 7)
      : kind_(kind), total_(lines), rng_(seed) {}

  // The next line without its ending; false after the last one.
  bool next(std::string& out) {
    out.clear();
    if (emitted_ >= total_) return false;
    ++emitted_;
    if (emitted_ == total_ && total_ > 8) {
      out = "M30";
      return true;
    }
    if (emitted_ <= header_lines()) {
      header(out);
      return true;
    }
    switch (kind_) {
      case Kind::finishing3d: finishing(out); break;
      case Kind::cam2d: cam(out); break;
      case Kind::laser: laser(out); break;
      case Kind::drilling: drilling(out); break;
    }
    return true;
  }

 private:
  std::uint64_t header_lines() const { return 6; }

  void header(std::string& out) {
    switch (emitted_) {
      case 1: out = fmt::format("(generated {} program)", name(kind_)); break;
      case 2: out = "G21 G90 G94 G17"; break;
      case 3: out = kind_ == Kind::laser ? "T1 M6" : "T1 M6 (6 mm end mill)"; break;
      case 4: out = kind_ == Kind::laser ? "M4 S0" : "S18000 M3"; break;
      case 5: out = "G0 Z5.000"; break;
      default: out = "G0 X0.000 Y0.000"; break;
    }
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // A raster over a 100 x 80 mm wavy surface, 0.05 mm apart along X.
  void finishing(std::string& out) {
    if (step_ == 0) {
      out = fmt::format("G1 Z{:.4f} F1200", surface(x_, y_));
      step_ = 1;
      return;
    }
    x_ += dir_ * 0.05;
    if (x_ > 100 || x_ < 0) {
      dir_ = -dir_;
      x_ += dir_ * 0.05;
      y_ += 0.2;
      if (y_ > 80) y_ = 0;
      out = fmt::format("G1 Y{:.4f} Z{:.4f}", y_, surface(x_, y_));
      return;
    }
    out = fmt::format("X{:.4f} Z{:.4f}", x_, surface(x_, y_));
  }
  static double surface(double x, double y) { return -1.5 + 0.8 * std::sin(x / 9) * std::cos(y / 7); }

  // Contours made of straight moves and arcs in both forms, with the odd
  // comment, plunge and retract.
  void cam(std::string& out) {
    const auto pick = rng_() % 100;
    if (pick < 40) {
      const double i = uniform(-6, 6), j = uniform(-6, 6);
      const double a = uniform(0.3, 2.5);
      // The end lies on the circle about (x + i, y + j).
      const double cx = x_ + i, cy = y_ + j, r = std::hypot(i, j);
      const double start = std::atan2(-j, -i);
      const bool cw = rng_() % 2 == 0;
      const double end = start + (cw ? -a : a);
      const double ex = cx + r * std::cos(end), ey = cy + r * std::sin(end);
      if (rng_() % 4 == 0)
        out = fmt::format("G{} X{:.3f} Y{:.3f} R{:.3f}", cw ? 2 : 3, ex, ey, a > M_PI ? -r : r);
      else
        out = fmt::format("G{} X{:.3f} Y{:.3f} I{:.3f} J{:.3f}", cw ? 2 : 3, ex, ey, i, j);
      x_ = ex;
      y_ = ey;
    } else if (pick < 85) {
      x_ = std::clamp(x_ + uniform(-8, 8), -150.0, 150.0);
      y_ = std::clamp(y_ + uniform(-8, 8), -150.0, 150.0);
      out = fmt::format("G1 X{:.3f} Y{:.3f}", x_, y_);
    } else if (pick < 90) {
      out = fmt::format("G1 Z{:.3f} F300", -uniform(0.2, 3));
    } else if (pick < 94) {
      out = "G0 Z5.000";
    } else if (pick < 97) {
      out = "(contour pass, allowance 0.1 mm)";
    } else {
      out = fmt::format("G1 X{:.3f} Y{:.3f} F{}", x_, y_, 600 + rng_() % 900);
    }
  }

  // Raster lines 0.1 mm apart, power varying along each line.
  void laser(std::string& out) {
    x_ += dir_ * 0.1;
    if (x_ > 60 || x_ < 0) {
      dir_ = -dir_;
      x_ += dir_ * 0.1;
      y_ += 0.1;
      out = fmt::format("G0 Y{:.3f} S0", y_);
      return;
    }
    out = fmt::format("G1 X{:.3f} S{} F3000", x_, rng_() % 1000);
  }

  // Holes on a grid, each peck written out.
  void drilling(std::string& out) {
    switch (step_++ % 6) {
      case 0:
        x_ = static_cast<double>(rng_() % 40) * 5;
        y_ = static_cast<double>(rng_() % 30) * 5;
        out = fmt::format("G0 X{:.3f} Y{:.3f}", x_, y_);
        break;
      case 1: out = "G0 Z1.000"; break;
      case 2: out = "G1 Z-2.000 F150"; break;
      case 3: out = "G0 Z0.500"; break;
      case 4: out = "G1 Z-4.000 F150"; break;
      default: out = "G0 Z5.000"; break;
    }
  }

  Kind kind_;
  std::uint64_t total_;
  std::uint64_t emitted_ = 0;
  std::mt19937_64 rng_;
  double x_ = 0;
  double y_ = 0;
  double dir_ = 1;
  std::uint64_t step_ = 0;
};

// The whole program as text with LF endings (for the smaller benchmarks).
inline std::string program(Kind kind, std::uint64_t lines, std::uint64_t seed = 7) {
  Generator g(kind, lines, seed);
  std::string all;
  std::string line;
  while (g.next(line)) {
    all += line;
    all += '\n';
  }
  return all;
}

// The program's lines, without their endings, for benchmarks that feed a
// stage line by line.
inline std::vector<std::string> lines_of(Kind kind, std::uint64_t count) {
  Generator g(kind, count);
  std::vector<std::string> out;
  std::string line;
  while (g.next(line)) out.push_back(line);
  return out;
}

}  // namespace bench_programs
