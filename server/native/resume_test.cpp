// Resume plans: the start point from the runs file, the modal state and the
// warnings before the line, the reply's form, and the plans kept for
// "job:startFrom".

#include "server/native/resume.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "server/native/test_program.hpp"

namespace native::resume {
namespace {

namespace fs = std::filesystem;
using native::testing::program;

// Answers go into `out`.
service::Ack into(std::vector<json::Value>& out) {
  // The ack holds `out` by reference, so the vector must still be alive when the answer comes. A
  // second answer would replace the first.
  return [&out](std::vector<json::Value> args) { out = std::move(args); };
}

// Line n ends at X n, Y n, so numbered(30) has 30 lines, and none of them has a Z word. Plans for
// these programs therefore have no height to report as `safeZ`.
std::string numbered(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i) + " F100\n";
  return text;
}

// Without a line, `by_line` is false and `line` is 0. The lookups with approved_piece must repeat
// the same pair, together with "job-1" and revision 4.
Parameters piece(std::uint32_t n, std::optional<std::uint64_t> line = std::nullopt) {
  Parameters p;
  p.job_id = "job-1";
  p.revision = 4;
  p.piece = n;
  p.by_line = line.has_value();
  p.line = line.value_or(0);
  return p;
}

// Asks for a plan and answers it at once.
std::vector<json::Value> ask(Resumes& r, service::Pin prog, Parameters p, const json::Value& body = json::Value()) {
  // A refusal may be answered inside ask_piece; otherwise the request is queued. Running each
  // queued request here and handing its result to planned() calls the ack before `out` is
  // returned, which the reference inside the ack needs.
  std::vector<json::Value> out;
  r.ask_piece(std::move(prog), std::move(p), body, into(out));
  for (auto& request : r.take_requests()) r.planned(std::move(request).run());
  return out;
}

// A refusal is one argument, an object with a code and a message, while a plan comes as two: null
// and the plan. Any other answer is returned as text, so the comparison fails showing it rather
// than indexing into something that is not there.
std::string refusal(const std::vector<json::Value>& answer) {
  if (answer.size() != 1) return "(not a refusal: " + ::json::to_compact(json::Value(answer)) + ")";
  return answer[0]["code"].get<std::string>() + ": " + answer[0]["message"].get<std::string>();
}

class RunsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart, and the counter does the
    // same for the tests within one process.
    static int made = 0;
    dir_ = fs::path(::testing::TempDir()) / ("resume-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Parameters with_runs(Parameters p, const std::string& runs) {
    auto path = dir_ / "runs.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a plan reads it. Each call overwrites the runs of the one before.
    std::ofstream(path, std::ios::binary) << runs;
    p.runs_path = path;
    p.piece_count = 4;
    return p;
  }
  fs::path dir_;
};

TEST(ResumePlan, WithoutRunsOnlyPieceOneAndLinesInTheProgram) {
  Resumes r;
  EXPECT_EQ(refusal(ask(r, program(numbered(30)), piece(1, 40))), "invalidRequest: Choose a line between 1 and 30.");
  EXPECT_EQ(refusal(ask(r, program(numbered(30)), piece(2))), "invalidRequest: This job has no piece 2.");
  EXPECT_EQ(refusal(ask(r, program(""), piece(1, 2))), "invalidRequest: Choose a line between 1 and 1.");
  auto broken = std::make_shared<const native::testing::MemoryProgram>("", std::string(64, '1'), false);
  EXPECT_EQ(refusal(ask(r, broken, piece(1))), "unreadable: Cannot read the program: No such file or directory");
  EXPECT_EQ(r.kept(), 0u);
}

TEST(ResumePlan, TheStateBeforeTheLineWithItsWarnings) {
  // CR LF, CR and LF all end lines; blank lines are not counted by the sender.
  const std::string text =
      "G20 G93\r\n"
      "\r\n"
      "G55 T2 M6\r"
      "G18 M4 S9000 M7 F1200.0\n"
      "   \n"
      "G28\n"
      "G0 X1.5 Y-2 Z0.25\n"
      "G91\n"
      "G21 G1 X3 F1200.5\n"   // line 9: the start; its own G21 is not yet in force
      "T3 M6\n"
      "G90 G0 Z9";
  Resumes r;
  auto answer = ask(r, program(text), piece(1, 9), json::Value{{"spindleDwellSeconds", 0}});
  ASSERT_EQ(answer.size(), 2u) << ::json::to_compact(json::Value(answer));
  EXPECT_TRUE(answer[0].is_null());
  const auto& plan = answer[1];
  EXPECT_EQ(::json::to_compact(plan["state"]),
            R"({"distance":"relative","feed":1200,"feedMode":"inverseTime","flood":false,"mist":true,)"
            R"("plane":"G18","spindle":"ccw","spindleSpeed":9000,"tool":2,"units":"in","wcs":"G55",)"
            R"("x":1.5,"y":-2,"z":0.25})");
  EXPECT_EQ(plan["version"], 2);
  EXPECT_EQ(plan["line"], 9);
  EXPECT_EQ(plan["lineCount"], 11);
  EXPECT_EQ(plan["productLine"], 9);
  EXPECT_EQ(plan["sourceLine"], 9);
  EXPECT_EQ(plan["piece"], 1);
  EXPECT_EQ(plan["pieceCount"], 1);
  // The key is left out altogether, rather than set to null, when the parameters carry no link
  // height.
  EXPECT_FALSE(plan.contains("linkMachineZ"));
  // The highest Z of the whole program, past the line too.
  EXPECT_EQ(plan["safeZ"], 9);
  // Warnings from before the line only: T3 comes after it.
  EXPECT_EQ(::json::to_compact(plan["warnings"]),
            R"([{"kind":"toolChange","message":"A tool change happens before this line: make sure tool T2 is in the spindle.","tool":2},)"
            R"({"command":"G28","kind":"coordinateCommand","message":"G28 appears before this line; the restored position may not match the machine."}])");
  // Keys in ascending order, the fingerprint a SHA-256.
  auto compact = ::json::to_compact(plan);
  EXPECT_TRUE(compact.starts_with(R"({"fingerprint":")")) << compact.substr(0, 40);
  EXPECT_EQ(plan["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_FALSE(plan["preamble"].empty());

  // Kept for "job:startFrom" with the sender's numbering of the line.
  auto kept = r.approved_piece(plan["fingerprint"].get<std::string>(), "job-1", 4, 1, true, 9);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->line, 9u);
  EXPECT_EQ(kept->sender_line, 7u);
  EXPECT_EQ(kept->preamble, plan["preamble"].get<std::vector<std::string>>());
  // The fingerprint alone does not approve a start. The way the line was chosen, the revision and
  // the line must also match the request the plan was made for.
  EXPECT_FALSE(r.approved_piece(plan["fingerprint"].get<std::string>(), "job-1", 4, 1, false, 0));
  EXPECT_FALSE(r.approved_piece(plan["fingerprint"].get<std::string>(), "job-1", 5, 1, true, 9));
  EXPECT_FALSE(r.approved_piece(plan["fingerprint"].get<std::string>(), "job-1", 4, 1, true, 8));
}

TEST(ResumePlan, AFirstLineStartHasTheStartingStateAndNoPosition) {
  Resumes r;
  auto answer = ask(r, program(numbered(3)), piece(1));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(::json::to_compact(answer[1]["state"]),
            R"({"distance":"absolute","feed":null,"feedMode":"unitsPerMinute","flood":false,"mist":false,)"
            R"("plane":"G17","spindle":"off","spindleSpeed":null,"tool":null,"units":"mm","wcs":null,)"
            R"("x":null,"y":null,"z":null})");
  EXPECT_EQ(answer[1]["warnings"][0]["kind"], "positionUnknown");
  EXPECT_EQ(answer[1]["safeZ"], nullptr);
  EXPECT_EQ(r.approved_piece(answer[1]["fingerprint"].get<std::string>(), "job-1", 4, 1, false, 0)->sender_line, 1u);
}

TEST_F(RunsFile, TheFirstRunOfThePieceThatHoldsTheLine) {
  // product line, count, piece, source line, step
  const std::string runs =
      "{\"version\":1,\"runs\":[\n"
      "[1,10,1,1,1],\n"
      "[11,0,2,1,1],\n"
      "[11,10,2,1,1],\n"
      "[21,10,2,1,1],\n"
      "[31,10,3,5,0]\n"
      "]}\n";
  Resumes r;
  auto prog = program(numbered(40));
  struct Case {
    Parameters p;
    std::string expected;  // "productLine sourceLine" or the refusal
  };
  const Case cases[] = {
      {piece(2, 4), "14 4"},   {piece(2), "11 1"},     {piece(3), "31 5"},
      {piece(3, 5), "31 5"},   {piece(1, 10), "10 10"},
      {piece(2, 11), "invalidRequest: Piece 2 has no line 11 of the source."},
      {piece(4), "invalidRequest: This job has no piece 4."},
  };
  // Two arguments mean a plan, which is reduced to its two line numbers; otherwise the refusal
  // text is compared, so one table covers both outcomes.
  for (const auto& c : cases) {
    auto answer = ask(r, prog, with_runs(c.p, runs));
    std::string got = answer.size() == 2 ? std::to_string(answer[1]["productLine"].get<std::uint64_t>()) + " " +
                                               std::to_string(answer[1]["sourceLine"].get<std::uint64_t>())
                                         : refusal(answer);
    EXPECT_EQ(got, c.expected) << c.p.piece << " " << c.p.line;
  }
  auto p = with_runs(piece(2, 4), runs);
  p.link_machine_z = -1.5;
  auto answer = ask(r, prog, p);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[1]["linkMachineZ"], -1.5);
  EXPECT_EQ(answer[1]["safeZ"], nullptr) << "the link's height replaces the program's";
  // The count comes from the parameters, not from the runs, which name only pieces 1 to 3.
  EXPECT_EQ(answer[1]["pieceCount"], 4);
}

TEST_F(RunsFile, RunsFilesThatCannotBeRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\":2,\"runs\":[\n[1,2,1,1,1]\n]}\n",
       "unreadable: Cannot read the program: provenance version 2, newer than 1"},
      {"[1,2,1,1,1]\n", "unreadable: Cannot read the program: not a provenance file"},
      {"", "unreadable: Cannot read the program: not a provenance file"},
      {"{\"version\":1,\"runs\":[\n[1,x,1,1,1]\n]}\n", "unreadable: Cannot read the program: not a run: [1,x,1,1,1]"},
  };
  Resumes r;
  for (const auto& [runs, expected] : cases) EXPECT_EQ(refusal(ask(r, program(numbered(5)), with_runs(piece(1), runs))), expected) << runs;
  auto p = piece(1);
  // This file was never written. The plan is refused with the same text as for a program that
  // cannot be opened, and does not fall back to planning without runs.
  p.runs_path = dir_ / "missing.json";
  EXPECT_EQ(refusal(ask(r, program(numbered(5)), p)), "unreadable: Cannot read the program: No such file or directory");
}

TEST(ResumePlan, APlanMadeBeforeTheProgramChangedIsRefused) {
  Resumes r;
  std::vector<json::Value> out;
  r.ask_piece(program(numbered(5)), piece(1, 3), json::Value(), into(out));
  auto requests = r.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The change falls between asking and answering. The request runs only afterwards, yet its plan
  // is refused, because what counts is the program at the time it was asked for.
  r.program_changed();
  r.planned(std::move(requests[0]).run());
  EXPECT_EQ(refusal(out), "planNotCurrent: The program changed while its plan was worked out.");
  EXPECT_EQ(r.kept(), 0u);

  // A plan answered, then the program changes: it is gone.
  auto answer = ask(r, program(numbered(5)), piece(1, 3));
  ASSERT_EQ(answer.size(), 2u);
  const auto fingerprint = answer[1]["fingerprint"].get<std::string>();
  EXPECT_TRUE(r.approved_piece(fingerprint, "job-1", 4, 1, true, 3));
  r.program_changed();
  EXPECT_FALSE(r.approved_piece(fingerprint, "job-1", 4, 1, true, 3));
}

TEST(ResumePlan, SixteenPlansAreKeptAndAPlanOnceOnly) {
  Resumes r;
  auto prog = program(numbered(40));
  std::vector<std::string> fingerprints;
  for (std::uint64_t line = 1; line <= 17; ++line) {
    auto answer = ask(r, prog, piece(1, line));
    ASSERT_EQ(answer.size(), 2u);
    fingerprints.push_back(answer[1]["fingerprint"].get<std::string>());
    EXPECT_EQ(r.kept(), std::min<std::size_t>(line, 16));
  }
  EXPECT_FALSE(r.approved_piece(fingerprints[0], "job-1", 4, 1, true, 1)) << "the oldest went";
  EXPECT_TRUE(r.approved_piece(fingerprints[1], "job-1", 4, 1, true, 2));
  auto again = ask(r, prog, piece(1, 17));
  EXPECT_EQ(again[1]["fingerprint"], fingerprints[16]);
  EXPECT_EQ(r.kept(), 16u);
  EXPECT_TRUE(r.approved_piece(fingerprints[1], "job-1", 4, 1, true, 2)) << "the same plan again drops nothing";
}

TEST(ResumePlan, TheSpindleDwellAskedFor) {
  // Values from 0 to 60 are taken, both ends included, and a number may come as text. Anything
  // else, such as 60.5, -1, null or a missing key, gives the default of 3 seconds.
  const std::pair<json::Value, double> cases[] = {
      {json::Value{{"spindleDwellSeconds", 0}}, 0},    {json::Value{{"spindleDwellSeconds", 60}}, 60},
      {json::Value{{"spindleDwellSeconds", "12"}}, 12}, {json::Value{{"spindleDwellSeconds", 60.5}}, 3},
      {json::Value{{"spindleDwellSeconds", -1}}, 3},    {json::Value{{"spindleDwellSeconds", "abc"}}, 3},
      {json::Value{{"spindleDwellSeconds", nullptr}}, 3}, {json::Value::object(), 3},
      {json::Value(nullptr), 3},
  };
  for (const auto& [body, dwell] : cases) EXPECT_EQ(dwell_of(body), dwell) << ::json::to_compact(body);
  EXPECT_EQ(Approved::top("j", 2).line, 1u);
  EXPECT_TRUE(Approved::top("j", 2).preamble.empty());
}

}  // namespace
}  // namespace native::resume
