#pragma once
// The last probed surface map as the machine configuration keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fwd.hpp"
#include "json/value.hpp"

namespace machine::autolevel {

struct Point3 {
  double x = 0, y = 0, z = 0;
  friend bool operator==(const Point3&, const Point3&) = default;
};

struct Point2 {
  double x = 0, y = 0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

// The work zero in force when the map was probed.
struct WorkZero {
  std::string wcs;  // "G54" and the like
  Point3 wco;       // its offset
  friend bool operator==(const WorkZero&, const WorkZero&) = default;
};

struct SurfaceMap {
  std::vector<Point3> probed_positions;
  std::vector<Point2> probe_points;
  std::optional<double> min_z;
  std::optional<double> max_z;
  std::optional<json::Value> config;  // the probing parameters
  std::optional<WorkZero> probed_with;
  std::optional<std::uint64_t> probed_at;  // milliseconds since the Unix epoch

  // The map a .cncrc autolevel "surfaceMap" value describes, or none when it
  // holds no usable probed position.
  static std::optional<SurfaceMap> from_cncrc(const json::Value& value);

  friend bool operator==(const SurfaceMap&, const SurfaceMap&) = default;
};

}  // namespace machine::autolevel
