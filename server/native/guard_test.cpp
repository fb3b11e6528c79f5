/*
 * Checks the command guard with tables of cases: which commands pass in which workflow state, the
 * exact refusal sentences, and which texts count as one realtime character. The functions under
 * test keep no state, so the cases need no fixture and their order does not matter.
 */
#include "server/native/guard.hpp"

#include <gtest/gtest.h>

namespace native_guard_test {

using native::guard::Refusal;
using native::guard::Workflow;

struct Case {
  const char* name;
  Workflow workflow;
  bool all_acknowledged;
  std::optional<Refusal> expected;
};

// The rows pin the order of the lookups. "job:start" while running gives job_in_progress, not
// running, because the idle-only list is consulted before the workflow. "job:load" passes when
// idle although lines are unacknowledged, since that flag counts only for unlisted names in the
// paused state.
TEST(CommandGuard, DecidesByListWorkflowAndAcknowledgement) {
  const Case cases[] = {
      {"stop", Workflow::running, false, std::nullopt},
      {"Stop", Workflow::running, true, Refusal::running},  // names compare exactly
      {"feedOverride", Workflow::paused, false, std::nullopt},
      {"autolevel:getProbeState", Workflow::running, false, std::nullopt},
      {"job:start", Workflow::paused, true, Refusal::job_in_progress},
      {"job:start", Workflow::running, true, Refusal::job_in_progress},
      {"job:load", Workflow::idle, false, std::nullopt},
      {"autolevel:start", Workflow::paused, false, Refusal::job_in_progress},
      {"gcode", Workflow::paused, true, std::nullopt},
      {"gcode", Workflow::paused, false, Refusal::still_finishing},
      {"gcode", Workflow::running, true, Refusal::running},
      {"gcode", Workflow::idle, false, std::nullopt},
      {"", Workflow::running, true, Refusal::running},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native::guard::for_command(c.all_acknowledged, c.workflow, c.name), c.expected)
        << c.name << " in " << static_cast<int>(c.workflow);
  }
}

TEST(CommandGuard, RefusalTextsAreTheAppSentences) {
  EXPECT_EQ(native::guard::text(Refusal::running), "A job is running. Pause it before sending commands.");
  EXPECT_EQ(native::guard::text(Refusal::still_finishing),
            "The machine is still finishing the queued moves. Try again once it has stopped.");
  EXPECT_EQ(native::guard::text(Refusal::job_in_progress), "A job is in progress. Stop it first.");
}

// The false rows sit just outside the rule: U+0100 has the lead byte C4, "\x85" is a bare byte
// rather than the UTF-8 form C2 85, "\xC2" lacks its second byte, and "?\n" has two bytes but no
// valid lead.
TEST(CommandGuard, RealtimeIsExactlyOneRealtimeCharacter) {
  const std::pair<std::string, bool> cases[] = {
      {"?", true},          {"!", true},          {"~", true},       {"\x18", true},
      {"\xC2\x85", true},   {"\xC2\x80", true},   {"\xC3\xBF", true},  // U+0085, U+0080, U+00FF
      {"??", false},        {"a", false},         {"", false},       {"\xC4\x80", false},  // U+0100
      {"\x85", false},      {"?\n", false},       {"\xC2", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(native::guard::is_realtime(text), expected) << text;
}

}  // namespace native_guard_test
