/*
 * Reads and writes a probed surface map as JSON, and answers how high the surface is at an X/Y
 * point. SurfaceMap::read() validates a document, to_bytes() writes one, and fingerprint() names a
 * map by hashing those bytes. Surface::make() filters the points, refuses sets that define no
 * surface and lays the rest on a grid, after which height() only reads. height() clamps the query
 * to the probed rectangle, interpolates inside a cell with four probed corners, and otherwise
 * falls back on a plane through nearby points.
 */
#include "job-library/surface_map.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "json/read.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace job_library::surface_map {

namespace {

// Stands for a coordinate read from null and for a grid corner that was not probed.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

JobError unreadable(const json::Error& reason) {
  return JobError("invalidDocument", fmt::format("This surface map cannot be read: {}.", reason.text()));
}

// A coordinate of a point: any number; null, which the writer gives for a
// value that is not finite, reads back as NaN so that every written map reads.
json::Result<double> coordinate(const json::Value& v) {
  if (v.is_null()) return nan;
  return json::get_f64(v);
}

json::Result<Point> point_from_json(const json::Value& v) {
  constexpr std::string_view expected = "an array of length 3";
  if (!v.is_array()) return json::fail(json::invalid_type(json::describe(v), expected));
  // The two lengths are reported differently: two elements name the expected array of length 3,
  // four name "fewer elements in array".
  if (v.size() < 3) return json::fail(json::invalid_length(v.size(), expected));
  if (v.size() > 3) return json::fail(json::invalid_length(v.size(), "fewer elements in array"));
  Point p;
  // The same order in which to_bytes() writes a point.
  double* into[] = {&p.x, &p.y, &p.z};
  for (std::size_t i = 0; i < 3; ++i) {
    auto c = coordinate(v[i]);
    if (!c) return json::fail(std::move(c.error()));
    *into[i] = *c;
  }
  return p;
}

// The first bad point fails the whole list; no partial list is returned.
json::Result<std::vector<Point>> points_from_json(const json::Value& v) {
  if (!v.is_array()) return json::fail(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<Point> points;
  points.reserve(v.size());
  for (const auto& e : v) {
    auto p = point_from_json(e);
    if (!p) return json::fail(std::move(p.error()));
    points.push_back(*p);
  }
  return points;
}

json::Result<ProbedWith> probed_with_from_json(const json::Value& v) {
  ProbedWith p;
  const json::Field fields[] = {
      json::field("wcs", json::Presence::required, p.wcs),
      {"wco", json::Presence::required,
       [&p](const json::Value& e) -> json::Result<> {
         auto xyz = schema::Xyz::from_json(e);
         if (!xyz) return json::fail(std::move(xyz.error()));
         p.wco = *xyz;
         return {};
       }},
  };
  if (auto r = json::read_record(v, "struct ProbedWith", fields); !r) return json::fail(std::move(r.error()));
  return p;
}

// Unlike ==, this finds a NaN equal to a NaN of the same bits, and tells 0.0 from -0.0. With == a
// map holding a NaN would differ from its own copy.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// The order of the keys is part of the result: fingerprint() hashes these bytes, so moving a key
// or changing how a number is written would rename existing maps.
std::string SurfaceMap::to_bytes() const {
  std::string out;
  // Only an estimate to save reallocations, 4928 bytes for 100 points; a longer text still fits.
  out.reserve(128 + points.size() * 48);
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("probedAt");
  w.unsigned_number(probed_at);
  w.key("probedWith");
  w.begin_object();
  w.key("wcs");
  w.string(probed_with.wcs);
  w.key("wco");
  probed_with.wco.to_json(w);
  w.end_object();
  w.key("units");
  w.string(units);
  w.key("points");
  w.begin_array();
  for (const Point& p : points) {
    w.begin_array();
    w.float_number(p.x);
    w.float_number(p.y);
    w.float_number(p.z);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Gives 64 lowercase hex digits. The probing time and the work offset are hashed too, so equal
// points alone do not give equal names.
std::string SurfaceMap::fingerprint() const {
  const std::string bytes = to_bytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of running out of memory.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw std::bad_alloc();
  static constexpr char hex[] = "0123456789abcdef";
  std::string name(64, '0');
  // Each byte becomes two digits, high half first: 0xa7 is written as "a7".
  for (unsigned i = 0; i < 32; ++i) {
    name[2 * i] = hex[digest[i] >> 4];
    name[2 * i + 1] = hex[digest[i] & 15];
  }
  return name;
}

std::expected<SurfaceMap, JobError> SurfaceMap::read(const json::Value& document) {
  // A newer version is refused before anything else is looked at, so a newer
  // file is never taken for a damaged one.
  if (document.is_object()) {
    auto it = document.find("version");
    // A version that is missing, negative or no integer is not judged here; it falls through to
    // the full read below.
    if (it != document.end() && it->is_number_integer()) {
      const bool negative = !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
      if (!negative) {
        // The parser may hold the number as signed or unsigned. The cast is sound because
        // negatives were excluded just above.
        const auto v = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                : static_cast<std::uint64_t>(it->get<std::int64_t>());
        if (v > highest_version)
          return std::unexpected(JobError(
              "newerVersion", fmt::format("This surface map is version {}; this server reads up to version {}.",
                                          v, highest_version)));
      }
    }
  }

  // The field readers write straight into `map` through references, so it must be declared before
  // them and is returned only once they all succeed.
  SurfaceMap map;
  using json::Presence;
  const json::Field fields[] = {
      json::field("version", Presence::required, map.version),
      json::field("probedAt", Presence::required, map.probed_at),
      {"probedWith", Presence::required,
       [&map](const json::Value& v) -> json::Result<> {
         auto p = probed_with_from_json(v);
         if (!p) return json::fail(std::move(p.error()));
         map.probed_with = std::move(*p);
         return {};
       }},
      json::field("units", Presence::required, map.units),
      {"points", Presence::required,
       [&map](const json::Value& v) -> json::Result<> {
         auto p = points_from_json(v);
         if (!p) return json::fail(std::move(p.error()));
         map.points = std::move(*p);
         return {};
       }},
  };
  if (auto r = json::read_record(document, "struct SurfaceMap", fields); !r)
    return std::unexpected(unreadable(r.error()));
  // Nothing later converts units, so any other unit would be taken for millimetres.
  if (map.units != "mm") return std::unexpected(JobError("invalidDocument", "A surface map is kept in millimetres."));
  return map;
}

// The sizes are compared before the loop, which indexes both lists by the first one's size. Order
// counts: the same points in another sequence are not the same map.
bool same(const SurfaceMap& a, const SurfaceMap& b) {
  if (a.version != b.version || a.probed_at != b.probed_at || a.units != b.units ||
      a.probed_with.wcs != b.probed_with.wcs || a.points.size() != b.points.size())
    return false;
  const auto& wa = a.probed_with.wco;
  const auto& wb = b.probed_with.wco;
  if (!same_bits(wa.x, wb.x) || !same_bits(wa.y, wb.y) || !same_bits(wa.z, wb.z)) return false;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const Point& p = a.points[i];
    const Point& q = b.points[i];
    if (!same_bits(p.x, q.x) || !same_bits(p.y, q.y) || !same_bits(p.z, q.z)) return false;
  }
  return true;
}

// The texts have no capital or full stop, so they can stand inside a longer sentence.
std::string_view phrase(Unusable why) {
  switch (why) {
    case Unusable::TooFewPoints: return "the map has fewer than three probed points";
    case Unusable::OnOneLine: return "the map's probed points lie on one line";
  }
  return "the map has fewer than three probed points";
}

// Halves go up, towards plus infinity, for either sign: 0.0625 becomes 0.063 and -0.0625 becomes
// -0.062.
double round_to_micron(double v) {
  const double scaled = v * 1000;
  double r = std::floor(scaled);
  if (scaled - r >= 0.5) r += 1;
  return r / 1000;
}

namespace {

// Twice the signed area of the triangle p0, p1, p: how far p lies off the line
// through p0 and p1, scaled by their distance.
double cross(const Point& p0, const Point& p1, const Point& p) {
  // For p0 (0, 0), p1 (10, 0) and p (5, 2) this gives 20, the offset of 2 times the distance of
  // 10. Z plays no part.
  return (p1.x - p0.x) * (p.y - p0.y) - (p1.y - p0.y) * (p.x - p0.x);
}

// A limit on the product from cross(), not on a distance: for two points 10 mm apart it means 1e-6
// mm off their line.
constexpr double off_line = 1e-5;

// The distinct rounded values of one axis, ascending, and the smallest gap.
std::vector<double> distinct(std::vector<double> values) {
  // Rounding comes first so that probes of one grid line fall together: 9.9999 and 10.0001 both
  // become 10.
  for (double& v : values) v = round_to_micron(v);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Lines at 0, 5 and 12 give 5. Fewer than two values give infinity, which make() avoids by asking
// for two on each axis.
double smallest_gap(const std::vector<double>& values) {
  double gap = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < values.size(); ++i)
    if (double d = values[i] - values[i - 1]; d > 0) gap = std::min(gap, d);
  return gap;
}

// Finds an exact match only, so the value must be rounded by the same function as the axis, and
// come from it.
std::size_t index_of(const std::vector<double>& axis, double rounded) {
  return static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), rounded) - axis.begin());
}

// The cell index along an axis: the last grid line at or before `c`, but
// never the last line, so that a cell always has a right (upper) neighbour.
std::size_t cell_of(const std::vector<double>& axis, double c) {
  // Leaving out both end lines keeps the result in range: on {0, 10, 20}, 5 gives cell 0, while 10
  // and 20 both give cell 1. The axis needs at least two lines.
  const auto first = axis.begin() + 1;
  const auto last = axis.end() - 1;
  return static_cast<std::size_t>(std::upper_bound(first, last, c) - first);
}

}  // namespace

std::expected<Surface, Unusable> Surface::make(const SurfaceMap& map) {
  Surface s;
  // A single NaN would spoil the limits and the sorting below, so such points are dropped before
  // they are counted.
  for (const Point& p : map.points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) s.points_.push_back(p);
  if (s.points_.size() < 3) return std::unexpected(Unusable::TooFewPoints);

  // A map whose points all lie on one line has no height off that line and,
  // with no four corners of a cell probed, none on it either: it can correct
  // nothing, so it is refused instead of leaving every move uncorrected.
  {
    // The point farthest from the first gives the longest baseline, which makes the test against
    // off_line most sensitive. If all points share one X/Y, `far` stays on the first, each product
    // is 0 and the map is refused.
    const Point& p0 = s.points_.front();
    const Point* far = &p0;
    double far_d = 0;
    for (const Point& p : s.points_) {
      const double d = (p.x - p0.x) * (p.x - p0.x) + (p.y - p0.y) * (p.y - p0.y);
      if (d > far_d) far_d = d, far = &p;
    }
    bool off = false;
    for (const Point& p : s.points_)
      if (std::fabs(cross(p0, *far, p)) >= off_line) {
        off = true;
        break;
      }
    if (!off) return std::unexpected(Unusable::OnOneLine);
  }

  // The limits come from the raw coordinates, the grid lines from the rounded ones.
  s.min_x_ = s.max_x_ = s.points_.front().x;
  s.min_y_ = s.max_y_ = s.points_.front().y;
  std::vector<double> xs, ys;
  xs.reserve(s.points_.size());
  ys.reserve(s.points_.size());
  for (const Point& p : s.points_) {
    s.min_x_ = std::min(s.min_x_, p.x);
    s.max_x_ = std::max(s.max_x_, p.x);
    s.min_y_ = std::min(s.min_y_, p.y);
    s.max_y_ = std::max(s.max_y_, p.y);
    xs.push_back(p.x);
    ys.push_back(p.y);
  }
  xs = distinct(std::move(xs));
  ys = distinct(std::move(ys));
  if (xs.size() >= 2 && ys.size() >= 2) {
    // Each corner starts as NaN, so places where lines cross without a probe stay recognisable to
    // height().
    s.cells_.assign(xs.size() * ys.size(), nan);
    for (const Point& p : s.points_) {
      // Cells are stored row by row along X: with three X lines, j = 2 and k = 1 land at index 5.
      // height() relies on the same layout.
      const std::size_t j = index_of(xs, round_to_micron(p.x));
      const std::size_t k = index_of(ys, round_to_micron(p.y));
      s.cells_[k * xs.size() + j] = p.z;  // a later probe of the same spot wins
    }
    // Must be taken before the axes are moved away below.
    s.step_x_ = smallest_gap(xs);
    s.step_y_ = smallest_gap(ys);
    s.xs_ = std::move(xs);
    s.ys_ = std::move(ys);
  }
  return s;
}

// Yields nothing for a query that is not finite or when no plane can be formed; otherwise the
// height comes with how far outside the map the query was.
std::optional<Height> Surface::height(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // Outside the map the nearest edge point answers. On a map from 0 to 100 both ways, (103, 104)
  // is read at (100, 100) with a distance of 5.
  const double cx = std::clamp(x, min_x_, max_x_);
  const double cy = std::clamp(y, min_y_, max_y_);
  const double distance = std::hypot(x - cx, y - cy);
  if (has_grid()) {
    const std::size_t j = cell_of(xs_, cx);
    const std::size_t k = cell_of(ys_, cy);
    const std::size_t n = xs_.size();
    // The first digit steps in Y, the second in X.
    const double z00 = cells_[k * n + j];
    const double z01 = cells_[k * n + j + 1];
    const double z10 = cells_[(k + 1) * n + j];
    const double z11 = cells_[(k + 1) * n + j + 1];
    // One missing corner is enough to leave the grid, as its NaN would spread into the result.
    if (!std::isnan(z00) && !std::isnan(z01) && !std::isnan(z10) && !std::isnan(z11)) {
      // The grid lines are distinct, so the divisors are not zero. They are rounded while cx is
      // not, so at the rim tx can fall a hair outside 0 to 1.
      const double tx = (cx - xs_[j]) / (xs_[j + 1] - xs_[j]);
      const double ty = (cy - ys_[k]) / (ys_[k + 1] - ys_[k]);
      // Each corner weighs more the closer the point is to it: corners 0, 1, 2 and 3 with tx 0.25
      // and ty 0.5 give 0.125 + 0.75 + 0.375 = 1.25.
      const double z = z00 * (1 - tx) * (1 - ty) + z01 * tx * (1 - ty) + z10 * (1 - tx) * ty + z11 * tx * ty;
      return Height{z, distance};
    }
  }
  // Uses the clamped point, so the plane is not extended beyond the probed rectangle.
  auto z = plane_fit(cx, cy);
  if (!z) return std::nullopt;
  return Height{*z, distance};
}

std::optional<double> Surface::plane_fit(double x, double y) const {
  // The points in order of distance (file order among equals) without sorting
  // them all: the nearest, the next nearest, then the nearest of the rest that
  // lies off the line through those two.
  auto d2 = [&](const Point& p) { return (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y); };
  const std::size_t n = points_.size();
  // Returns n, which is no valid index, when no point is usable. The strict comparison lets the
  // earlier point win a tie.
  auto nearest = [&](auto&& usable) {
    std::size_t best = n;
    double best_d = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!usable(i)) continue;
      const double d = d2(points_[i]);
      if (best == n || d < best_d) best = i, best_d = d;
    }
    return best;
  };
  const std::size_t i0 = nearest([](std::size_t) { return true; });
  const std::size_t i1 = nearest([&](std::size_t i) { return i != i0; });
  if (i1 == n) return std::nullopt;
  const Point& p0 = points_[i0];
  const Point& p1 = points_[i1];
  // Three points on one line fix no plane. If the two nearest share the same X/Y, each product is
  // 0 and no third point is found.
  const std::size_t i2 = nearest([&](std::size_t i) {
    return i != i0 && i != i1 && std::fabs(cross(p0, p1, points_[i])) >= off_line;
  });
  if (i2 == n) return std::nullopt;
  const Point& p2 = points_[i2];
  const double ax = p1.x - p0.x, ay = p1.y - p0.y, az = p1.z - p0.z;
  const double bx = p2.x - p0.x, by = p2.y - p0.y, bz = p2.z - p0.z;
  // The normal of the plane is the cross product of the two edges. For points (0, 0, 0), (10, 0,
  // 1) and (0, 10, 2) it is (-10, -20, 100), so the height at (5, 5) is 150 / 100 = 1.5.
  const double nx = ay * bz - az * by;
  const double ny = az * bx - ax * bz;
  const double nz = ax * by - ay * bx;
  // A plane standing upright has no single height, and the division below needs nz.
  if (nz == 0) return std::nullopt;
  return p0.z - (nx * (x - p0.x) + ny * (y - p0.y)) / nz;
}

}  // namespace job_library::surface_map
