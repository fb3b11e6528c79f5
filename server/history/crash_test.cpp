// Killing the server at any moment of storing, producing or saving a run
// leaves no temporary, no partial file, and every program file holds the
// bytes its name hashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "server/history/store.hpp"
#include "server/job/analyse.hpp"
#include "server/job/recipe_input.hpp"
#include "server/logging/forked_child.hpp"

namespace history::store {
namespace {

namespace fs = std::filesystem;

std::string sha256_of(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) (out += hex[d[i] >> 4]) += hex[d[i] & 15];
  return out;
}

job_library::schema::Operation grid() {
  return {"grid", 1, "",
          json::Value{{"columns", 2}, {"rows", 1}, {"gap", 5}, {"pitch", {{"x", 10}, {"y", 10}}},
                      {"kept", {{1, 1}, {2, 1}}},
                      {"order", "rows"}, {"link", {{"machineZ", -1}, {"spindleDwellSeconds", 0}}}}};
}

class Discard final : public job_library::produce::Sink {
 public:
  support::Result<> write_all(std::string_view) override { return {}; }
  support::Result<> flush() override { return {}; }
};

// Stores, produces and saves runs until it is killed. A byte on `progress`
// tells that the stores are open, and another each saved run.
[[noreturn]] void work(const fs::path& data, unsigned seed, int progress) {
  ::fcntl(progress, F_SETFL, O_NONBLOCK);  // never held up by a slow reader
  auto tell = [progress] { (void)!::write(progress, "+", 1); };
  auto programs = programs::ProgramStore::open(data);
  auto history = HistoryStore::open(data, programs);
  tell();
  std::string program;
  for (int i = 0; i < 100; ++i) program += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(seed % 50) + " F500\n";
  for (std::int64_t n = 0;; ++n) {
    auto pin = programs->store_text(program + "; " + std::to_string(seed) + "-" + std::to_string(n) + "\n");
    if (!pin) _exit(3);
    programs::StoredProgram stored(*pin);
    auto analysed = job::work::analyse(stored, {});
    if (!analysed) _exit(4);
    job::RecipeInput input{analysed->analysis, {}, stored, std::make_shared<job::JobStore>(data)};
    input.recipe.operations.push_back(grid());
    Discard discard;
    auto made = input.stream(discard, nullptr);
    if (!made) _exit(6);
    auto product = input.write(*programs, made->checksum);
    if (!product) _exit(7);
    RunStart start;
    start.job = std::pair(RanJob{std::nullopt, 1, {stored.pin()->hash(), stored.pin()->size(), stored.pin()->lines()},
                                 input.recipe, made->description,
                                 {made->checksum, made->size, made->lines, std::nullopt}, std::nullopt},
                          stored.pin());
    start.program = *product;
    start.started_at = static_cast<std::int64_t>(seed) * 100000 + n;
    JobRecorder rec(std::move(start));
    rec.observe(start.started_at + 1, 1, "Run", {100, 100, 100});
    if (!history->save(std::move(rec).finish(start.started_at + 2, std::nullopt, 0, std::nullopt))) _exit(5);
    tell();
  }
}

using Clock = std::chrono::steady_clock;

// When the bytes of a child's progress came, read until `until` or until
// `enough` of them came, whichever is first.
void take_progress(int fd, std::vector<Clock::time_point>& seen, Clock::time_point until,
                   std::size_t enough = SIZE_MAX) {
  while (seen.size() < enough) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[64];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0) return;  // the child is gone
    seen.insert(seen.end(), static_cast<std::size_t>(n), Clock::now());
  }
}

TEST(KillNine, NothingPartialSurvivesARestart) {
  auto data = testing_child::fresh_dir("kill-nine");
  std::mt19937 random(12345);
  // The kill falls at a random moment of the child's life: anywhere from its
  // start-up (opening and sweeping the stores) through its first two runs. The
  // spans are measured from the child's own progress, so that a slow machine
  // still spreads the kills over all the work and a fast one does not wait
  // for nothing.
  Clock::duration start_up{}, one_run{};
  for (unsigned round = 0; round < 100; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const auto forked = Clock::now();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      work(data, round, progress[1]);
    }
    ::close(progress[1]);
    std::vector<Clock::time_point> seen;
    if (round == 0) {
      // The first round only measures: the stores open and three runs saved.
      take_progress(progress[0], seen, forked + std::chrono::seconds(120), 4);
    } else {
      // Never longer than 0.6 s, so that a slow machine does not make the
      // test slow: there the kills fall more often into the start-up.
      const auto span = std::min<Clock::duration>(start_up + 2 * one_run, std::chrono::milliseconds(605));
      const auto at = std::uniform_int_distribution<Clock::rep>(0, span.count())(random);
      take_progress(progress[0], seen, forked + Clock::duration(at));
    }
    ::kill(child, SIGKILL);
    const auto killed = Clock::now();
    ::close(progress[0]);
    // Start-up grows with what the stores hold; a kill before its end shows
    // at least that much.
    start_up = seen.empty() ? std::max(start_up, killed - forked) : seen[0] - forked;
    // The latest measure: a stall of the machine does not stretch later rounds.
    if (seen.size() >= 2) one_run = (seen.back() - seen[0]) / static_cast<int>(seen.size() - 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);
    if (round == 0) {
      ASSERT_EQ(seen.size(), 4u) << "the child made no progress";
    }

    // The restart: the stores open in their start-up order and sweep.
    auto programs = programs::ProgramStore::open(data);
    auto history = HistoryStore::open(data, programs);
    programs->collect();
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << e.path();
      EXPECT_FALSE(name.ends_with(".tmp")) << e.path();
      if (name.ends_with(".gcode")) {
        EXPECT_EQ(sha256_of(testing_child::read_file(e.path())) + ".gcode", name) << "round " << round;
      }
      // Files that are in place are whole: a runs file ends with its trailer,
      // a record file and the index read.
      if (name.ends_with(".runs.json")) {
        const auto runs = testing_child::read_file(e.path());
        EXPECT_TRUE(runs.starts_with(R"({"version":1,"runs":[)") && runs.ends_with("\n]}\n")) << e.path();
      } else if (e.path().parent_path() == history->dir() / "jobs") {
        EXPECT_TRUE(read_record_of(testing_child::read_file(e.path()))) << e.path();
      } else if (e.path() == history->dir() / "index.json") {
        EXPECT_TRUE(read_index(testing_child::read_file(e.path()))) << e.path();
      }
    }
    // Every listed run has its record file and its kept program.
    for (const auto& r : history->list()) {
      EXPECT_TRUE(fs::exists(record_path(history->dir(), r.id))) << r.id;
      if (r.program_kept) {
        EXPECT_TRUE(fs::exists(programs->path(r.program_hash))) << r.id;
      }
    }
  }
  // The kills fell during the work, not all before the first save.
  auto programs = programs::ProgramStore::open(data);
  EXPECT_FALSE(HistoryStore::open(data, programs)->list().empty());
}

}  // namespace
}  // namespace history::store
