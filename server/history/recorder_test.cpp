/*
 * Checks the recorder by feeding it hand-made times and comparing the trace and the finished
 * record, then checks the line mapping against small files on disk. The recorder takes the time as
 * an argument, so no test waits or depends on a real clock. Each expected offset is the given time
 * less the start set through start_at().
 */
#include "server/history/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "job-library/provenance.hpp"
#include "server/logging/forked_child.hpp"
#include "server/programs/reader.hpp"

namespace history::recorder {
namespace {

RunStart start_at(std::int64_t t) {
  RunStart s;
  s.name = "n";
  s.started_at = t;
  return s;
}

TEST(JobRecorder, RecordsOnlyChangesAndIgnoresShortOverrides) {
  JobRecorder r(start_at(1000));
  r.observe(1000, 1, "Run", {100, 100, 100});
  r.observe(1010, 1, "Run", {100, 100, 100});
  r.observe(1020, 0, "", {100, 100, 100});
  r.observe(1030, 0, "", {50, 100, 100});
  r.observe(1040, 2, "", {50});
  r.observe(1050, 2, "", {NAN, 100, 100});
  r.observe(1060, 2, "", {NAN, 100, 100});
  const auto& t = r.trace();
  EXPECT_EQ(t.lines, (std::vector<LineEntry>{{0, 1}, {40, 2}}));
  EXPECT_EQ(t.states, (std::vector<StateEntry>{{0, "Run"}}));
  EXPECT_EQ(t.overrides.size(), 4u);
}

// The expected 600 ms are 200 held, 300 paused and 100 still open at the end. The second paused()
// call adds no entry and does not move the start of the first.
TEST(JobRecorder, PausesCountHoldsAndProgramPauses) {
  JobRecorder r(start_at(0));
  r.observe(0, 1, "Run", {});
  r.observe(100, 0, "Hold:0", {});
  r.observe(150, 0, "Hold:1", {});
  r.observe(300, 0, "Run", {});  // 200 ms held
  r.paused(400, "M0");
  r.paused(450, "again");
  r.observe(500, 0, "Idle", {});  // an open program pause keeps counting
  r.resumed(700);                 // 300 ms paused
  r.paused(900, "");              // still open at the end: 100 ms
  auto done = std::move(r).finish(1000, std::nullopt, 0, 5);
  EXPECT_EQ(done.record.paused_ms, 600u);
  EXPECT_EQ(done.record.duration_ms, 1000u);
  EXPECT_EQ(done.record.estimated_ms, 5u);
  EXPECT_EQ(done.trace.pauses, (std::vector<PauseEntry>{{400, 700, "M0"}, {900, std::nullopt, ""}}));
  EXPECT_EQ(done.record.outcome, JobOutcome::stopped);
  EXPECT_EQ(done.record.stopped_line, 1u);
}

TEST(JobRecorder, OutcomesAndStoppedLines) {
  struct Case {
    bool completed;
    std::optional<std::string> alarm;
    bool alarmed;
    int end_code;
    std::optional<std::uint64_t> given;
    bool lines;
    JobOutcome outcome;
    std::optional<std::uint64_t> stopped;
  } cases[] = {
      {true, std::nullopt, false, 0, 7, true, JobOutcome::completed, std::nullopt},
      {false, std::nullopt, true, 0, std::nullopt, true, JobOutcome::alarm, 3},
      {false, std::nullopt, false, 0, 9, true, JobOutcome::stopped, 9},
      {false, std::nullopt, false, 1, 0, true, JobOutcome::disconnected, 3},
      {false, std::nullopt, false, 0, std::nullopt, false, JobOutcome::stopped, std::nullopt},
  };
  for (const auto& c : cases) {
    JobRecorder r(start_at(50));
    if (c.lines) r.observe(60, 3, "Run", {});
    if (c.alarmed) r.alarm(c.alarm);
    if (c.completed) r.set_completed();
    auto done = std::move(r).finish(40, c.given, c.end_code, std::nullopt);
    EXPECT_EQ(done.record.outcome, c.outcome);
    EXPECT_EQ(done.record.stopped_line, c.stopped);
    EXPECT_EQ(done.record.duration_ms, 0u);  // the clock went back
    if (c.alarmed) {
      EXPECT_EQ(done.record.alarm, std::optional<std::string>(""));
    }
  }
}

TEST(InSourceLines, MapsThroughProvenanceAndDropsLinkLines) {
  auto dir = testing_child::fresh_dir("in-source-lines");
  {
    std::ofstream(dir / "p.gcode") << "G0\nG1\nG0 Z5\nG1\n";
    std::ofstream(dir / "p.runs.json") << "{\"version\":1,\"runs\":[\n[1,2,1,10,1],\n[3,1,0,0,0],\n[4,1,2,10,1]\n]}\n";
  }
  JobTrace t;
  t.lines = {{0, 1}, {5, 2}, {6, 3}, {9, 4}};
  job_library::provenance::Locator locator(programs::file_opener(dir / "p.gcode"),
                                           programs::file_opener(dir / "p.runs.json"));
  auto stopped = in_source_lines(t, 4, locator);
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ(*stopped, (StoppedAt{2, 10, 4}));
  EXPECT_EQ(t.line_convention, LineConvention::source);
  EXPECT_EQ(t.lines, (std::vector<LineEntry>{{0, 1}, {5, 2}, {9, 4}}));
  EXPECT_EQ(t.source_lines, (std::vector<SourceLineEntry>{{0, 1, 10}, {5, 1, 11}, {9, 2, 10}}));

  JobTrace broken;
  broken.lines = {{0, 1}};
  // The program file was never written, so the lookup fails and the trace must keep its line and
  // its convention.
  job_library::provenance::Locator missing(programs::file_opener(dir / "none.gcode"), std::nullopt);
  EXPECT_FALSE(in_source_lines(broken, std::nullopt, missing));
  EXPECT_EQ(broken.line_convention, LineConvention::nonBlank);
  EXPECT_EQ(broken.lines.size(), 1u);
}

}  // namespace
}  // namespace history::recorder
