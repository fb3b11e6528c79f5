#pragma once
// The job check: what may go wrong if a job ran on the machine as it is now,
// and the fingerprint of that list which the app hands back to start the job.
// Pure: it reads its inputs and touches no file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job-library/schema.hpp"
#include "job-library/surface_map.hpp"

namespace job::check {

using job_library::schema::Warning;

struct WorkZero {
  std::string wcs;
  std::array<double, 3> offset{};
};

struct CurrentMap {
  std::string name;
  std::uint64_t probed_at = 0;
};

// A modal word the controller's parser holds in place of its power-on word.
struct ModalWord {
  std::string word;      // as the controller reported it, "G38.2"
  std::string power_on;  // "G0"
  friend bool operator==(const ModalWord&, const ModalWord&) = default;
};

// The power-on words of the modal groups a program's start relies on:
// motion, work offset, plane, units, distance and feed mode, in that order,
// written as one line.
inline constexpr const char* kPowerOnModes = "G0 G54 G17 G21 G90 G94";

struct MachineFacts {
  bool homed = false;
  std::optional<std::array<double, 3>> travel;
  std::optional<std::array<double, 3>> offset;
  std::optional<double> safe_height;
  std::optional<WorkZero> work_zero;
  std::optional<CurrentMap> current_map;
  // What a program that ran before left in the parser, as the controller
  // last reported it; empty when it is in its power-on state.
  std::vector<ModalWord> modal_left;
};

std::vector<Warning> warnings(const job_library::schema::Job& job, const MachineFacts& facts,
                              const std::optional<job_library::surface_map::SurfaceMap>& recipe_map);

// SHA-256 of the compact text of {"checksum","revision","warnings"} with every
// object's keys in byte order.
std::string fingerprint(std::uint64_t revision, std::string_view checksum, const std::vector<Warning>& warnings);

}  // namespace job::check

namespace job {
using check::MachineFacts;
}
