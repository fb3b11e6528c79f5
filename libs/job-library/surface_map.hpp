#pragma once
// A surface map: the heights that probing found on top of a workpiece at a
// set of X/Y positions, its file (whose exact bytes are also its name, the
// fingerprint), and the height model built from it for surface correction.
//
// The file is a stored format named by the SHA-256 of its bytes: the same map
// must always give the same bytes, so neither the key order nor the float
// writer may change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job-library/error.hpp"
#include "job-library/schema.hpp"
#include "json/fwd.hpp"

namespace job_library::surface_map {

using error::JobError;

// The highest surface-map version this system reads; it writes this one.
inline constexpr std::uint32_t highest_version = 1;

// The work coordinates in force while probing.
struct ProbedWith {
  std::string wcs = "G54";
  schema::Xyz wco;

  friend bool operator==(const ProbedWith&, const ProbedWith&) = default;
};

// A probed position and the height found there, in millimetres.
struct Point {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct SurfaceMap {
  std::uint32_t version = highest_version;
  std::uint64_t probed_at = 0;  // milliseconds since the Unix epoch
  ProbedWith probed_with;
  std::string units = "mm";
  std::vector<Point> points;  // in the order probed

  // The file's bytes: compact JSON with the keys in this fixed order, floats
  // in their shortest round-trip form (a value that is not finite as null).
  std::string to_bytes() const;
  // The map's name: SHA-256 of to_bytes as 64 lower-case hexadecimal digits.
  std::string fingerprint() const;
  // Reads a parsed file. A version above 1 is refused before anything else.
  static std::expected<SurfaceMap, JobError> read(const json::Value& document);
};

// Bit-exact equality, so that a map equals itself when it holds NaN and two
// maps are equal exactly when they give the same bytes.
bool same(const SurfaceMap& a, const SurfaceMap& b);

// Why a map cannot give heights.
enum class Unusable : std::uint8_t {
  TooFewPoints,  // fewer than three points with finite coordinates
  OnOneLine,     // every finite point lies on one straight line in X/Y
};

// The phrase of a parameter error for the surfaceMap operation.
std::string_view phrase(Unusable why);

struct Height {
  double z = 0;
  double distance = 0;  // from the asked point to the map's box, 0 inside
};

// The height model: bilinear interpolation over the grid of probed points,
// a plane through the three nearest points where the grid has a hole or there
// is no grid, and the height of the edge outside the map.
class Surface {
 public:
  static std::expected<Surface, Unusable> make(const SurfaceMap& map);

  // The height under (x, y) with the distance to the map's box, or none.
  std::optional<Height> height(double x, double y) const;
  // The plane through the three points nearest (x, y) that are not on one
  // line, evaluated there; none when there are no such points.
  std::optional<double> plane_fit(double x, double y) const;

  bool has_grid() const { return !xs_.empty(); }
  double step_x() const { return step_x_; }
  double step_y() const { return step_y_; }
  double min_x() const { return min_x_; }
  double min_y() const { return min_y_; }
  double max_x() const { return max_x_; }
  double max_y() const { return max_y_; }
  const std::vector<Point>& points() const { return points_; }

 private:
  std::vector<Point> points_;  // the finite ones, in file order
  std::vector<double> xs_;     // distinct x rounded to 0.001, ascending; empty without grid
  std::vector<double> ys_;
  std::vector<double> cells_;  // ys × xs, row by row; NaN where nothing was probed
  double step_x_ = 5;
  double step_y_ = 5;
  double min_x_ = 0;
  double min_y_ = 0;
  double max_x_ = 0;
  double max_y_ = 0;
};

// A value brought to a multiple of 0.001, halves towards positive infinity.
double round_to_micron(double v);

}  // namespace job_library::surface_map
