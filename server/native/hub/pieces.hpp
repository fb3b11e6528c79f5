#pragma once
// Where a run of the served job is: the running line's piece of the job's
// grid, found from the product's provenance on the blocking pool, one lookup
// at a time. The hub keeps one `PieceTracking` per run; its generation
// number tells a lookup of an earlier run from one of the current run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "job-library/provenance.hpp"
#include "server/native/service/input.hpp"

namespace native::hub {

using job_library::provenance::Located;
using job_library::provenance::Locator;

// One blocking lookup: the run's locator, lent by the hub, and the sender
// line it is asked about.
struct LocateRequest {
  std::uint64_t generation = 0;
  std::uint64_t line = 0;
  std::unique_ptr<Locator> locator;

  service::Input run() &&;
};

// What a lookup found; the locator comes back with it.
struct Location final : service::WorkResult {
  std::uint64_t generation = 0;
  std::uint64_t line = 0;
  std::unique_ptr<Locator> locator;
  // Piece 0: a line of a link between pieces.
  support::Result<std::optional<Located>> outcome = std::optional<Located>();
};

struct PieceTracking {
  // A located sender line.
  struct Found {
    std::uint64_t line = 0;
    Located at;
  };

  std::uint64_t generation = 0;
  std::uint32_t pieces = 0;
  // The idle locator; none while it is lent to a lookup, and none once the
  // run needs no more lookups.
  std::unique_ptr<Locator> locator;
  bool in_flight = false;
  std::uint64_t in_flight_line = 0;
  std::uint64_t last_asked = 0;
  std::optional<std::uint64_t> progress_line;
  std::optional<std::uint64_t> stop_line;
  std::optional<Found> last;
  // The highest piece whose end was told.
  std::uint32_t told = 0;
  bool stopped = false;
};

}  // namespace native::hub
