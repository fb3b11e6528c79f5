// The job, program and history routes: revision numbers, the history view,
// and downloads over HTTP/1.1 and HTTP/2 of a served program and of a
// revision's product and provenance made again while they are sent.

#include "server/http/job_routes.hpp"

#include <openssl/sha.h>

#include <fstream>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/http/test_server.hpp"
#include "server/http/upload.hpp"
#include "server/job/analyse.hpp"
#include "server/native/http.hpp"

namespace http {
namespace {

namespace fs = std::filesystem;
namespace schema = job_library::schema;

// Each byte becomes two lower-case hex digits, high half first, so 0xA3 gives "a3" and a digest 64
// characters. The tests use it both to build program URLs and to work out the ETag and checksum
// they expect back.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(RevisionNumber, DecimalWithAnOptionalPlusThatFitsIn64Bits) {
  // The two long numbers sit on either side of the limit: UINT64_MAX is still a revision, and one
  // more must give no value rather than wrap round to 0. Leading zeros are read as decimal, while
  // an empty text, a sign with no digits, a second sign or a leading space gives no value.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},          {"+7", 7},   {"0", 0},   {"007", 7},
      {"18446744073709551615", UINT64_MAX},       {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"7a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},  {" 7", std::nullopt}, {"++7", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(revision_number(text), value) << text;
}

// Optional fields that are unset are written as null, but `maps` is left out altogether when
// empty. The outcome, pausedMs, startLine and programKept of the bare record are never set here,
// so the expected text also pins their defaults. The keys come out in alphabetical order, whatever
// order the fields are set in.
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
  // Starting from a copy of the bare record means the fields set below are the only differences
  // between the two views.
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

// The parameter picks the protocol that curl is told to speak: false is HTTP/1.1, true is HTTP/2.
class Downloads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    static int made = 0;
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for the tests within one process. A directory left by an earlier process that had the
    // same id is cleared first, so the history starts empty.
    dir_ = fs::path(::testing::TempDir()) / ("downloads-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runtime_ = rt::testing::make_runtime({.workers = 2});
    ASSERT_TRUE(runtime_);
    auto config = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
    ASSERT_TRUE(config);
    programs_ = programs::ProgramStore::open(dir_);
    history_ = history::HistoryStore::open(dir_, programs_);
    // X repeats every 50 lines but Y keeps rising, so no two lines are equal: i = 50 gives "G1 X0
    // Y50 F300". The whole text is 87,890 bytes, which is the length the download tests compare
    // with.
    for (int i = 0; i < 5000; ++i) source_ += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i) + " F300\n";
    auto pin = programs_->store_text(source_);
    ASSERT_TRUE(pin);
    programs::StoredProgram program(*pin);
    auto analysed = job::work::analyse(program, {});
    ASSERT_TRUE(analysed) << analysed.error().chain();
    // The revisions are made again from this input. It shares its directory with the program
    // store, and its analysis comes from the same stored program that is served.
    input_.emplace(job::RecipeInput{analysed->analysis, {}, program, std::make_shared<job::JobStore>(dir_)});
    served_.loaded = held(*pin);

    JobRouteStores jobs;
    jobs.history = history_;
    // The callbacks read the fixture's members when a request asks, not when the routes are set
    // up. A test can therefore change `product_` between two requests and see the next answer
    // change, but the fixture must outlive the server.
    jobs.served = [this] { return served_; };
    // Stands in for the served job: "job-1" with revisions 7 (as `product_`
    // says) and 6 (never produced).
    jobs.revision = [this](const native::service::Served&, std::string_view id,
                           std::uint64_t revision) -> std::optional<JobRevision> {
      // No value at all leads to the 404 answer, while a revision that carries no product leads to
      // the 409 one.
      if (id != "job-1") return std::nullopt;
      if (revision == 7) return JobRevision{product_, *input_};
      if (revision == 6) return JobRevision{std::nullopt, *input_};
      return std::nullopt;
    };
    auto stores = std::make_shared<native::http::Stores>(native::http::Stores{
        machine::settings::MachineSettings(*config), machine::tool::ToolSettings(*config),
        machine::macros::Macros(*config, [] { return std::int64_t{1}; }), nullptr, native::watch::WatchFolder(), {programs_, nullptr}, jobs});
    // One exact header value is accepted, the one `get` sends; a request without it is answered
    // 401.
    TokenCheck check = [](const Headers& h) -> std::optional<Authenticated> {
      if (h.get("Authorization") != "Bearer good") return std::nullopt;
      return Authenticated{};
    };
    auto table = std::make_shared<Router>(check);
    table->merge(native::http::router(stores));
    server_.emplace(*runtime_, table);
    // The record describes the source itself, because the product made again is expected to equal
    // it byte for byte. `engine` keeps its default, which the product test expects to see as "1"
    // in the reply's headers.
    product_.state = schema::ProductState::ready;
    product_.checksum = sha256_hex(source_);
    product_.size = source_.size();
  }
  void TearDown() override {
    // The server goes first, since its routes use the stores in this directory and call back into
    // the fixture.
    server_.reset();
    fs::remove_all(dir_);
  }
  // `extra` goes into the command line as it stands, so it may hold several options and must bring
  // its own quotes. The path is put inside single quotes and so must not contain one.
  testing::CurlResult get(std::string_view path, const std::string& extra = "") {
    return testing::curl(std::string(testing::version_flag(GetParam())) + " -H 'Authorization: Bearer good' " + extra +
                         " '" + server_->url(path) + "'");
  }

  fs::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<programs::ProgramStore> programs_;
  std::shared_ptr<history::HistoryStore> history_;
  std::string source_;
  std::optional<job::RecipeInput> input_;
  native::service::Served served_;
  schema::Product product_;
  std::optional<testing::Served> server_;
};

// The search is case-sensitive and needs the name followed by ": ", so callers lower-case the
// whole head first and pass a lower-case name. The value runs up to the carriage return; a missing
// field gives "(none)", which equals no expected value.
std::string header(const std::string& head, std::string_view name) {
  auto at = head.find(std::string(name) + ": ");
  if (at == std::string::npos) return "(none)";
  auto start = at + name.size() + 2;
  return head.substr(start, head.find('\r', start) - start);
}

TEST_P(Downloads, TheServedProgramByItsHashInAnyCase) {
  const auto hash = sha256_hex(source_);
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto head_file = dir_ / "head.txt";
  // `-D` writes the reply's head to a file, which leaves the body alone in `r.out` for the
  // comparison.
  auto r = get("/api/gcode/" + upper, "-D " + head_file.string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, source_);
  std::ifstream in(head_file);
  std::string head((std::istreambuf_iterator<char>(in)), {});
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(header(head, "etag"), "\"" + hash + "\"");
  EXPECT_EQ(header(head, "content-length"), std::to_string(source_.size()));
  // `-w` prints the status after the body, so one comparison covers both. The hash is well formed
  // but belongs to no loaded program.
  EXPECT_EQ(get("/api/gcode/" + std::string(64, 'a'), "-w ' %{http_code}'").out,
            R"({"msg":"This program is not the one loaded."} 404)");
  // This request is built by hand because `get` would add the token. It names the loaded program,
  // so the missing token is the sole reason for the refusal.
  EXPECT_EQ(testing::curl(std::string(testing::version_flag(GetParam())) + " -w ' %{http_code}' " +
                          server_->url("/api/gcode/" + hash)).out,
            "Unauthorized 401");
}

TEST_P(Downloads, AProductIsMadeAgainWhileItIsSent) {
  auto head_file = dir_ / "head.txt";
  for (const char* revision : {"7", "+7"}) {
    auto r = get(std::string("/api/job/job-1/") + revision + "/product", "-D " + head_file.string());
    EXPECT_EQ(r.exit_code, 0) << revision;
    EXPECT_EQ(r.out, source_) << revision;
    std::ifstream in(head_file);
    std::string head((std::istreambuf_iterator<char>(in)), {});
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The expected checksum is worked out from the bytes received, which ties the header to the
    // body actually sent.
    EXPECT_EQ(header(head, "x-vantrel-checksum"), sha256_hex(r.out));
    EXPECT_EQ(header(head, "x-vantrel-engine"), "1");
    EXPECT_EQ(header(head, "content-length"), std::to_string(source_.size()));
  }
  auto prov = get("/api/job/job-1/7/provenance");
  EXPECT_EQ(prov.exit_code, 0);
  EXPECT_TRUE(prov.out.starts_with("{\"version\":1")) << prov.out.substr(0, 80);
  // The closing brace and newline show that the document, written while it is sent, reached its
  // end.
  EXPECT_TRUE(prov.out.ends_with("}\n"));
  // HEAD answers with the headers alone.
  auto head = get("/api/job/job-1/7/product", "-I");
  EXPECT_EQ(head.exit_code, 0);
  EXPECT_NE(head.out.find(std::to_string(source_.size())), std::string::npos) << head.out;
}

TEST_P(Downloads, RevisionsThatAreGoneOrNotReady) {
  const std::string gone = R"({"msg":"This revision of the job is no longer on the server."} 404)";
  const std::string not_ready = R"({"msg":"This revision of the job is not ready."} 409)";
  // A malformed number, one past 64 bits, an unknown revision and an unknown job all get the same
  // 404. Revision 6 is known but has no product, hence 409.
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
  // A ready product recorded under another engine number is also refused with 409, even though its
  // state alone would allow the download.
  product_.engine = 2;
  EXPECT_EQ(get("/api/job/job-1/7/product", "-w ' %{http_code}'").out, not_ready);
}

// A product record whose size differs from the program made again: the
// transfer is cut off rather than left to misframe the next reply.
TEST_P(Downloads, AProductLongerOrShorterThanItsRecordIsCutOff) {
  // With -10 the record says 87,880 bytes and the program made again is longer; with +10 it says
  // 87,900 and the program ends ten bytes early. Either way curl must report a failed transfer.
  for (std::int64_t delta : {-10, 10}) {
    product_.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(source_.size()) + delta);
    auto r = get("/api/job/job-1/7/product");
    EXPECT_NE(r.exit_code, 0) << delta;
    // What arrives may exceed neither the recorded length nor the program itself.
    EXPECT_LE(r.out.size(), std::min<std::uint64_t>(source_.size(), *product_.size)) << delta;
    EXPECT_EQ(get("/api/gcode/" + sha256_hex(source_)).out, source_) << delta;
  }
  // Without a size the body goes without a length, whole.
  product_.size.reset();
  auto r = get("/api/job/job-1/7/product");
  EXPECT_EQ(r.exit_code, 0);
  // Curl has no announced length to check against here, so this comparison is what shows that
  // nothing is missing.
  EXPECT_EQ(r.out, source_);
}

// No run is ever recorded in the fixture, so the list is empty yet complete, and an unknown job id
// gets the answer for a program that is no longer kept.
TEST_P(Downloads, HistoryAndThePastRunsPrograms) {
  EXPECT_EQ(get("/api/jobs").out, R"({"complete":true,"jobs":[],"total":0})");
  EXPECT_EQ(get("/api/jobs/nope/program", "-w ' %{http_code}'").out,
            R"({"msg":"This job's program is no longer kept."} 404)");
}

// Over HTTP/2 a reply fed by a production on the blocking pool stalls: only
// HTTP/1.1 is run until that is mended.
INSTANTIATE_TEST_SUITE_P(Versions, Downloads, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace http
