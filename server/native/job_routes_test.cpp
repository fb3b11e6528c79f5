// The job, program and history routes: revision numbers, the history view,
// and downloads over HTTP/1.1 and HTTP/2 of a served program and of a
// revision's product and provenance made again while they are sent.

#include "server/native/job_routes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/native/test_routes.hpp"
#include "server/job/analyse.hpp"

namespace native::http {
namespace {

namespace schema = job_library::schema;
using testing::header_in;
using testing::sha256_hex;

// Each case pins one edge of the accepted form. 18446744073709551615 is the largest value 64 bits
// hold, and the text one higher must give none rather than wrap to 0. A bare sign, a second sign
// or a leading space also gives none, while leading zeros are harmless, so "007" reads as 7.
TEST(RevisionNumber, DecimalWithAnOptionalPlusThatFitsIn64Bits) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},          {"+7", 7},   {"0", 0},   {"007", 7},
      {"18446744073709551615", UINT64_MAX},       {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"7a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},  {" 7", std::nullopt}, {"++7", std::nullopt},
  };
  // The text is printed on failure because the loop gives every case the same source line.
  for (const auto& [text, value] : cases) EXPECT_EQ(revision_number(text), value) << text;
}

// The compact text is compared whole for the bare record, so a renamed, added or missing key fails
// the test. Absent values such as the alarm and the stopped line must show as null, but "maps"
// must have no key at all when the list is empty.
TEST(RecordView, KeysInOrderMapsOnlyWhenThereAreSome) {
  history::JobRecord bare;
  bare.id = "r1";
  bare.name = "part.nc";
  bare.program_hash = std::string(64, 'a');
  bare.program_lines = 3;
  bare.program_bytes = 30;
  bare.port = "/dev/x";
  bare.machine = "Mill";
  bare.started_at = 1000;
  bare.ended_at = 5000;
  bare.duration_ms = 4000;
  EXPECT_EQ(json::to_compact(record_view(bare)),
            R"({"alarm":null,"durationMs":4000,"endedAt":5000,"estimatedMs":null,"id":"r1","machine":"Mill",)"
            R"("name":"part.nc","outcome":"completed","pausedMs":0,"port":"/dev/x","programBytes":30,)"
            R"("programHash":")" + bare.program_hash + R"(","programKept":false,"programLines":3,"source":null,)"
            R"("startLine":1,"startedAt":1000,"stoppedLine":null})");
  // Starting from a copy of the bare record means only the fields set below differ, and these are
  // the ones that were null, false, default or missing above.
  history::JobRecord full = bare;
  full.alarm = "ALARM:1";
  full.outcome = history::JobOutcome::alarm;
  full.estimated_ms = 3900;
  full.stopped_line = 2;
  full.program_kept = true;
  full.maps = {std::string(64, 'b')};
  full.source = history::KeptSource{std::string(64, 'c'), true};
  auto v = record_view(full);
  EXPECT_EQ(json::to_compact(v["maps"]), "[\"" + std::string(64, 'b') + "\"]");
  EXPECT_EQ(json::to_compact(v["source"]), R"({"kept":true,"sha256":")" + std::string(64, 'c') + "\"}");
  EXPECT_EQ(v["alarm"], "ALARM:1");
  EXPECT_EQ(v["outcome"], "alarm");
  EXPECT_EQ(v["stoppedLine"], 2);
  EXPECT_EQ(v["estimatedMs"], 3900);
}

// Fixture for the download tests: one generated program is stored, analysed and offered both as
// the loaded program and as the source of a job revision. The route callbacks read the members
// through `this` on each request, so a test can change `served_` or `product_` after the routes
// are up and the next request sees it.
class Downloads : public testing::Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    history_ = history::HistoryStore::open(dir_, programs_);
    // Five thousand distinct lines, since Y counts up, make a body larger than one 64 KiB
    // streaming step, so a transfer has to go through more than one read.
    for (int i = 0; i < 5000; ++i) source_ += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i) + " F300\n";
    auto pin = programs_->store_text(source_);
    ASSERT_TRUE(pin);
    programs::StoredProgram program(*pin);
    auto analysed = job::work::analyse(program, {});
    // A failed ASSERT returns from SetUp at once, and GoogleTest then skips the test body, so
    // `input_` is filled whenever a test runs.
    ASSERT_TRUE(analysed) << analysed.error().chain();
    input_.emplace(job::RecipeInput{analysed->analysis, {}, program, std::make_shared<job::JobStore>(dir_)});
    served_.loaded = held(*pin);

    JobRouteStores jobs;
    jobs.history = history_;
    jobs.served = [this] { return served_; };
    // Stands in for the served job: "job-1" with revisions 7 (as `product_`
    // says) and 6 (never produced).
    jobs.revision = [this](const native::service::Served&, std::string_view id,
                           std::uint64_t revision) -> std::optional<JobRevision> {
      // The three ways out matter to the tests: none leads to a 404, a revision without a product
      // record to a 409, and revision 7 to whatever `product_` says at the time of the request.
      if (id != "job-1") return std::nullopt;
      if (revision == 7) return JobRevision{product_, *input_};
      if (revision == 6) return JobRevision{std::nullopt, *input_};
      return std::nullopt;
    };
    serve(nullptr, std::move(jobs));
    // Filled in after the routes start, which works because `product_` is copied only when a
    // request asks for revision 7. The checksum and size are those of the source text, as the
    // program made again is expected to equal it byte for byte.
    product_.state = schema::ProductState::ready;
    product_.checksum = sha256_hex(source_);
    product_.size = source_.size();
  }
  testing::CurlResult get(std::string_view path, const std::string& extra = "") { return ask(path, extra); }

  std::shared_ptr<history::HistoryStore> history_;
  std::string source_;
  std::optional<job::RecipeInput> input_;
  native::service::Served served_;
  schema::Product product_;
};

// The hash is sent in upper case, yet the ETag must come back in lower case. A well-formed hash of
// some other program gives 404, and the request made with `false` as its last argument is refused
// with 401 before any program is sent.
TEST_P(Downloads, TheServedProgramByItsHashInAnyCase) {
  const auto hash = sha256_hex(source_);
  auto head_file = dir_ / "head.txt";
  auto r = get("/api/gcode/" + testing::upper_case(hash), "-D " + head_file.string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, source_);
  EXPECT_EQ(header_in(head_file, "etag"), "\"" + hash + "\"");
  EXPECT_EQ(header_in(head_file, "content-length"), std::to_string(source_.size()));
  EXPECT_EQ(get("/api/gcode/" + std::string(64, 'a'), "-w ' %{http_code}'").out,
            R"({"msg":"This program is not the one loaded."} 404)");
  EXPECT_EQ(ask("/api/gcode/" + hash, "-w ' %{http_code}'", false).out, "Unauthorized 401");
}

// The checksum header is compared with a hash of the bytes received, not with the record, so the
// test shows that header and body agree. "+7" must reach the same revision as "7".
TEST_P(Downloads, AProductIsMadeAgainWhileItIsSent) {
  auto head_file = dir_ / "head.txt";
  for (const char* revision : {"7", "+7"}) {
    auto r = get(std::string("/api/job/job-1/") + revision + "/product", "-D " + head_file.string());
    EXPECT_EQ(r.exit_code, 0) << revision;
    EXPECT_EQ(r.out, source_) << revision;
    EXPECT_EQ(header_in(head_file, "x-vantrel-checksum"), sha256_hex(r.out));
    EXPECT_EQ(header_in(head_file, "x-vantrel-engine"), "1");
    EXPECT_EQ(header_in(head_file, "content-length"), std::to_string(source_.size()));
  }
  auto prov = get("/api/job/job-1/7/provenance");
  EXPECT_EQ(prov.exit_code, 0);
  EXPECT_TRUE(prov.out.starts_with("{\"version\":1")) << prov.out.substr(0, 80);
  EXPECT_TRUE(prov.out.ends_with("}\n"));
  // HEAD answers with the headers alone.
  auto head = get("/api/job/job-1/7/product", "-I");
  EXPECT_EQ(head.exit_code, 0);
  EXPECT_NE(head.out.find(std::to_string(source_.size())), std::string::npos) << head.out;
}

// A revision text that is no valid number gets the same 404 as a number that is not kept, so the
// client needs to handle only one answer. 409 is for a revision that exists but cannot be made: no
// product, a failed one, or one from engine 2 when the replies carry engine 1.
TEST_P(Downloads, RevisionsThatAreGoneOrNotReady) {
  const std::string gone = R"({"msg":"This revision of the job is no longer on the server."} 404)";
  const std::string not_ready = R"({"msg":"This revision of the job is not ready."} 409)";
  const std::pair<std::string, std::string> cases[] = {
      {"/api/job/job-1/-1/product", gone},
      {"/api/job/job-1/7a/product", gone},
      {"/api/job/job-1/18446744073709551616/provenance", gone},
      {"/api/job/job-1/5/product", gone},
      {"/api/job/job-2/7/product", gone},
      {"/api/job/job-1/6/product", not_ready},
      {"/api/job/job-1/6/provenance", not_ready},
  };
  for (const auto& [path, answer] : cases) EXPECT_EQ(get(path, "-w ' %{http_code}'").out, answer) << path;
  product_.state = schema::ProductState::failed;
  EXPECT_EQ(get("/api/job/job-1/7/product", "-w ' %{http_code}'").out, not_ready);
  product_.state = schema::ProductState::ready;
  product_.engine = 2;
  EXPECT_EQ(get("/api/job/job-1/7/product", "-w ' %{http_code}'").out, not_ready);
}

// A product record whose size differs from the program made again: the
// transfer is cut off rather than left to misframe the next reply.
TEST_P(Downloads, AProductLongerOrShorterThanItsRecordIsCutOff) {
  // With -10 the record promises fewer bytes than are made, with 10 more than can come. Either way
  // curl must report a failure, and the body may hold no more than the smaller of the two lengths.
  for (std::int64_t delta : {-10, 10}) {
    product_.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(source_.size()) + delta);
    auto r = get("/api/job/job-1/7/product");
    EXPECT_NE(r.exit_code, 0) << delta;
    EXPECT_LE(r.out.size(), std::min<std::uint64_t>(source_.size(), *product_.size)) << delta;
    // An ordinary download straight after the broken one must still arrive whole, which shows the
    // server goes on serving.
    EXPECT_EQ(get("/api/gcode/" + sha256_hex(source_)).out, source_) << delta;
  }
  // Without a size the body goes without a length, whole.
  product_.size.reset();
  auto r = get("/api/job/job-1/7/product");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, source_);
}

// The history starts empty because SetUp records no run, and an id it does not know gives the 404
// of a program that is no longer kept.
TEST_P(Downloads, HistoryAndThePastRunsPrograms) {
  EXPECT_EQ(get("/api/jobs").out, R"({"complete":true,"jobs":[],"total":0})");
  EXPECT_EQ(get("/api/jobs/nope/program", "-w ' %{http_code}'").out,
            R"({"msg":"This job's program is no longer kept."} 404)");
}

TEST_P(Downloads, ASurfaceMapOfTheServedJobsStore) {
  auto jobs = std::make_shared<job::JobStore>(dir_);
  job_library::surface_map::SurfaceMap map;
  map.probed_at = 1'700'000'000'000;
  map.points = {{0, 0, 0.25}, {10, 0, -0.5}, {0, 10, 0.125}};
  auto name = jobs->put_map(map);
  ASSERT_TRUE(name) << name.error().chain();
  // The map is already on disk here, but `served_.job` is still unset, so the 404 comes from there
  // being no served job.
  const std::string gone = R"({"msg":"This surface map is no longer on the server."} 404)";
  // No served job, no map, even one on disk.
  EXPECT_EQ(get("/api/surface-maps/" + *name, "-w ' %{http_code}'").out, gone);

  schema::Job job;
  job.id = "job-1";
  served_.job = std::make_shared<const native::service::ServedJob>(native::service::ServedJob{job, jobs});
  auto head_file = dir_ / "head.txt";
  auto r = get("/api/surface-maps/" + testing::upper_case(*name), "-D " + head_file.string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, map.to_bytes());
  // A map is named by the SHA-256 of its bytes, so the name can be checked against what arrived.
  EXPECT_EQ(sha256_hex(r.out), *name);
  EXPECT_EQ(header_in(head_file, "content-type"), "application/json");
  std::ofstream(dir_ / "surface-maps" / (std::string(64, 'b') + ".json")) << "{\"version\":1,";
  // These are, in order, a valid name with no file, a file whose JSON breaks off, a name of 63
  // characters and one with characters that are not hex. All four must give the same 404.
  for (const std::string& other : {std::string(64, 'a'), std::string(64, 'b'), name->substr(1), std::string(64, 'g')})
    EXPECT_EQ(get("/api/surface-maps/" + other, "-w ' %{http_code}'").out, gone) << other;
  EXPECT_EQ(ask("/api/surface-maps/" + *name, "-w ' %{http_code}'", false).out, "Unauthorized 401");
}

// Runs every Downloads test once for each bool value. The leading `::` is needed because plain
// `testing` here means native::http::testing, which holds the route helpers and `version_name`.
INSTANTIATE_TEST_SUITE_P(Versions, Downloads, ::testing::Bool(), testing::version_name);

}  // namespace
}  // namespace native::http
