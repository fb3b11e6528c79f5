#pragma once
// What is particular to the Grbl family (Grbl 1.1, grblHAL, FluidNC): telling
// the family from its replies, the lines of each app intent, and the
// settings a written line changes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc-controller/dialect/grbl/intent.hpp"
#include "cnc-controller/dialect/grbl/response.hpp"
#include "cnc-controller/dialect/grbl/variants.hpp"
#include "cnc-controller/machine_state.hpp"

namespace cnc_controller::dialect {

using Lines = std::vector<std::string>;
using IntentResult = std::expected<Lines, Refusal>;

class Dialect {
 public:
  virtual ~Dialect() = default;
  // Updates the controller's family byte from one reply.
  virtual void identify(grbl::variants::Family& family, const Response& response) const = 0;
  // The lines that carry out an intent, given what the controller knows.
  virtual IntentResult intent(const Intent& intent, const state::MachineState& state) const = 0;
  // Records in `settings` what a line being written changes at once.
  virtual void note_written_line(std::string_view line, state::Settings& settings) const = 0;
};

class Grbl final : public Dialect {
 public:
  void identify(grbl::variants::Family& family, const Response& response) const override;
  IntentResult intent(const Intent& intent, const state::MachineState& state) const override;
  void note_written_line(std::string_view line, state::Settings& settings) const override;
};

inline constexpr std::string_view kNotWorkCoordinates = "This is not a work coordinate system.";
inline constexpr std::string_view kProbeIncomplete = "This probing move is incomplete.";

}  // namespace cnc_controller::dialect

namespace cnc_controller::dialect::grbl {

// The jog line "$J=G21 G91 X-10.0000 F1000.000", or none when no axis moves
// or the feed is not above 0.
std::optional<std::string> jog_line(const std::vector<AxisAmount>& axes, double step, double feed,
                                    bool inches);

}  // namespace cnc_controller::dialect::grbl
