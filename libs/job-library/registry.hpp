#pragma once
// The operation types this server knows: a recipe checked into typed
// operations, the refusals that a program's analysis makes necessary, and a
// grid limited to chosen pieces.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "job-library/schema.hpp"

namespace job_library::registry {

using error::JobError;

struct Spec {
  std::string_view type;
  std::uint32_t version;
};

// In the only order in which operations may follow each other.
inline constexpr std::array<Spec, 3> specs = {{{"grid", 1}, {"rotate", 1}, {"surfaceMap", 1}}};

// The longest distance a grid may span along one axis, in millimetres: far
// beyond any hobby machine, yet small enough that every position a grid
// computes stays a finite number.
inline constexpr double longest_distance = 100000;

enum class GridOrder : std::uint8_t { rowsSerpentine, rows, columnsSerpentine, columns };

struct LinkParams {
  double machine_z = 0;
  double spindle_dwell_seconds = 0;
  friend bool operator==(const LinkParams&, const LinkParams&) = default;
};

using Cell = std::pair<std::uint32_t, std::uint32_t>;  // column, row, from 1

struct GridParams {
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  double gap = 0;
  schema::Xy pitch;
  std::vector<std::array<std::uint32_t, 2>> kept;
  GridOrder order = GridOrder::rows;
  LinkParams link;

  // The kept cells in the order production runs them.
  std::vector<Cell> cells() const;

  friend bool operator==(const GridParams&, const GridParams&) = default;
};

struct RotateParams {
  double degrees = 0;
  schema::Xy pivot;
  std::optional<json::Value> measured;
  friend bool operator==(const RotateParams&, const RotateParams&) = default;
};

struct SurfaceMapParams {
  std::string map;
  double arc_tolerance = 0.002;
  friend bool operator==(const SurfaceMapParams&, const SurfaceMapParams&) = default;
};

struct Op {
  std::variant<GridParams, RotateParams, SurfaceMapParams> params;

  std::string_view type() const { return specs[params.index()].type; }
  const GridParams* grid() const { return std::get_if<GridParams>(&params); }
  const RotateParams* rotate() const { return std::get_if<RotateParams>(&params); }
  const SurfaceMapParams* surface_map() const { return std::get_if<SurfaceMapParams>(&params); }

  friend bool operator==(const Op&, const Op&) = default;
};

// The checked operations in recipe order, or the first failure.
std::expected<std::vector<Op>, JobError> operations(const schema::Recipe& recipe);
std::expected<std::vector<Op>, JobError> operations(const std::vector<schema::Operation>& operations);

// `operations`, then the first refusal of a valid operation.
std::expected<std::vector<Op>, JobError> check(const schema::Recipe& recipe, const schema::Analysis& analysis);
std::expected<std::vector<Op>, JobError> check(const std::vector<schema::Operation>& operations,
                                               const schema::Analysis& analysis);

// Why the program makes an operation of this type impossible ("refused"), or none.
std::optional<JobError> refusal(std::string_view type, const schema::Analysis& analysis);

// The recipe with its grid keeping only the cells of these pieces.
std::expected<schema::Recipe, std::string> keep_pieces(const schema::Recipe& recipe,
                                                       const schema::Description& description,
                                                       const std::vector<std::uint32_t>& pieces);

}  // namespace job_library::registry
