// Every received line goes through parsing, identification and the machine
// state in turn; none of them may fail or crash on what a line holds.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cnc-controller/dialect/grbl/grbl.hpp"
#include "cnc-controller/dialect/grbl/parser.hpp"
#include "cnc-controller/machine_state.hpp"

namespace cnc_controller {
namespace {

TEST(ReplyChain, ArbitraryLinesKeepTheStateWellFormed) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "<",     ">",      "[",     "]",     "|",     ":",      ",",     ".",     "-",   "0",
      "1",     "9",      "MPos:", "WPos:", "WCO:",  "Bf:",    "FS:",   "Ov:",   "A:",  "Pn:",
      "SD:",   "H:",     "T:",    "Idle",  "Hold",  "Home",   "Alarm", "GC:",   "G0 ", "M7 ",
      "PRB:",  "G54:",   "TLO:",  "MSG:",  "FIRMWARE:", "grblHAL", "FluidNC", "VER:", "Grbl ",
      "1.1h ", "$",      "=",     " ",     "error:", "ALARM:", "\xff", "\xc3", "v",
      "0.00000000000000000000000000000000000001"};
  dialect::Grbl grbl;
  dialect::grbl::variants::Family family{};
  dialect::grbl::variants::Identity identity;
  state::MachineState machine;
  homing::HomingTracker homing;
  for (int i = 0; i < 30000; ++i) {
    std::string line;
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) line += pieces[rng() % pieces.size()];
    dialect::Response r = parser::parse_line(line);
    const auto before = family;
    grbl.identify(family, r);
    // Only a line that names the firmware may change the family.
    const bool names_firmware = r.get_if<dialect::reply::Banner>() || r.get_if<dialect::reply::Version>() ||
                                r.get_if<dialect::reply::Message>();
    if (!names_firmware) {
      ASSERT_EQ(family, before) << line;
    }
    identity.heard(r);
    machine.apply(r);
    if (const auto* s = r.status()) homing.active_state_reported(s->state);
    ASSERT_FALSE(homing.homing && homing.last_state == "Alarm");
  }
  // A report always gives at least one axis, so the positions never empty.
  EXPECT_FALSE(machine.status.mpos.empty());
  EXPECT_FALSE(machine.status.wpos.empty());
}

}  // namespace
}  // namespace cnc_controller
