/*
 * Decides by name and workflow state whether a command may go on, and recognises the single
 * characters that count as realtime writes. A name is looked up in the always-allowed list, then
 * in the idle-only list, and only a name in neither is judged by workflow and acknowledgement. No
 * state is kept between calls, so a caller has to ask again whenever the workflow may have
 * changed.
 */
#include "server/native/guard.hpp"

#include <algorithm>
#include <array>

namespace native::guard {
namespace {

// The array length must equal the number of entries. A larger one would leave empty views at the
// end, and an empty command name would then be found here and allowed.
constexpr std::array<std::string_view, 23> kAlwaysAllowed = {
    "stop",          "pause",          "reset",          "resume",
    "feedhold",      "jog:stop",       "jogCancel",      "gcode:stop",
    "cyclestart",    "gcode:pause",    "feeder:stop",    "gcode:resume",
    "statusreport",  "reset:unlock",   "feedOverride",   "feeder:start",
    "rapidOverride", "autolevel:stop", "spindleOverride", "gcode:singleblock",
    "autolevel:saveToFile", "autolevel:loadFromFile", "autolevel:getProbeState",
};

constexpr std::array<std::string_view, 7> kIdleOnly = {
    "job:load", "job:start", "job:create", "job:update", "job:unload", "job:startFrom", "autolevel:start",
};

bool listed(auto const& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view text(Refusal refusal) {
  switch (refusal) {
    case Refusal::running: return "A job is running. Pause it before sending commands.";
    case Refusal::still_finishing:
      return "The machine is still finishing the queued moves. Try again once it has stopped.";
    case Refusal::job_in_progress: return "A job is in progress. Stop it first.";
  }
  return {};
}

std::optional<Refusal> for_command(bool all_acknowledged, Workflow workflow, std::string_view name) {
  if (listed(kAlwaysAllowed, name)) return std::nullopt;
  // These names never reach the switch below, so a paused job refuses "job:start" even when all
  // lines are acknowledged.
  if (listed(kIdleOnly, name)) {
    if (workflow == Workflow::idle) return std::nullopt;
    return Refusal::job_in_progress;
  }
  switch (workflow) {
    case Workflow::idle: return std::nullopt;
    case Workflow::running: return Refusal::running;
    case Workflow::paused:
      if (all_acknowledged) return std::nullopt;
      return Refusal::still_finishing;
  }
  return std::nullopt;
}

bool is_realtime(std::string_view text) {
  if (text.size() == 1) {
    const char c = text[0];
    return c == '?' || c == '!' || c == '~' || c == '\x18';
  }
  // U+0080 to U+00FF are two bytes in UTF-8: C2 80..BF or C3 80..BF.
  if (text.size() == 2) {
    // Where char is signed, the byte 0xC2 would read as -62 and never equal 0xC2, hence the casts.
    const auto lead = static_cast<unsigned char>(text[0]);
    const auto cont = static_cast<unsigned char>(text[1]);
    return (lead == 0xC2 || lead == 0xC3) && cont >= 0x80 && cont <= 0xBF;
  }
  return false;
}

}  // namespace native::guard
