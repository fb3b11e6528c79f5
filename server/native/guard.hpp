#pragma once
// Whether an app command or a raw write may reach the controller in the
// current workflow state. Pure functions: the hub asks before it forwards a
// command, and the controller thread asks again when the request runs, so a
// state change in between is caught.

#include <cstdint>
#include <optional>
#include <string_view>

namespace native::guard {

enum class Workflow : std::uint8_t { idle, running, paused };

// Why a command was refused; the numbers are what the hub reports.
enum class Refusal : std::uint8_t {
  running = 0,          // a program is running
  still_finishing = 1,  // paused, but not every sent line is acknowledged yet
  job_in_progress = 2,  // the command changes or starts the job
};

// The sentence the apps are shown for a refusal.
std::string_view text(Refusal refusal);

// `all_acknowledged`: the sender's acknowledged line count is at least its
// total. The command name is compared exactly.
std::optional<Refusal> for_command(bool all_acknowledged, Workflow workflow, std::string_view name);

// True for exactly one character that is "?", "!", "~", U+0018 or one of
// U+0080 to U+00FF (given as UTF-8).
bool is_realtime(std::string_view text);

}  // namespace native::guard
