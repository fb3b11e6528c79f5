// Replacing the served job, killed at any moment, leaves a job that the next
// start takes up: the new job is saved before the old one goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "server/history/store.hpp"
#include "server/job/analyse.hpp"
#include "server/job/store.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/hub/hub.hpp"

namespace {

namespace fs = std::filesystem;
namespace hub = native::hub;
using Clock = std::chrono::steady_clock;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts as the server does, then makes one new job after another from new
// programs until it is killed. A byte on `progress` tells each new job.
[[noreturn]] void replace_jobs(const fs::path& data, unsigned round, int progress) {
  ::fcntl(progress, F_SETFL, O_NONBLOCK);
  auto programs = programs::ProgramStore::open(data);
  auto history = history::HistoryStore::open(data, programs);
  auto opened = job::open(data, programs);
  programs->collect();
  machine::store::ConfigStore store{machine::store::MachineConfig{}, data / "vantrel-config.json"};
  std::int64_t last = 0;
  hub::Parts parts{store, [&last] { return last = std::max(last + 1, wall_ms()); }};
  parts.programs = programs;
  parts.jobs = std::move(opened.opened);
  parts.history = history;
  hub::Hub h(std::move(parts));
  for (unsigned n = 0;; ++n) {
    auto pin = programs->store_text("G21\nG0 X" + std::to_string(round) + " Y" + std::to_string(n) + "\n");
    if (!pin) _exit(3);
    programs::StoredProgram stored(*pin);
    auto analysed = job::work::analyse(stored, {});
    if (!analysed) _exit(4);
    (void)h.adopt_program("part", *pin, json::Value::object(), std::move(*analysed), std::nullopt, {}, std::nullopt);
    (void)h.take_work();  // the validations would hold the programs of earlier jobs
    (void)!::write(progress, "+", 1);
  }
}

// When the bytes of the child's progress came, read until `until` or until
// `enough` of them came.
void take_progress(int fd, std::vector<Clock::time_point>& seen, Clock::time_point until,
                   std::size_t enough = SIZE_MAX) {
  while (seen.size() < enough) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[64];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0) return;
    seen.insert(seen.end(), static_cast<std::size_t>(n), Clock::now());
  }
}

TEST(ReplacedJob, AKillDuringAReplacementLeavesAJobForTheNextStart) {
  auto data = testing_child::fresh_dir("hub-replace-kill");
  std::mt19937 random(2718);
  Clock::duration one_job{};
  for (unsigned round = 0; round < 40; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      replace_jobs(data, round, progress[1]);
    }
    ::close(progress[1]);
    std::vector<Clock::time_point> seen;
    // A job is there once the first one is made; then the kill falls
    // anywhere in the next few replacements, as long as the child's own pace
    // says they take.
    take_progress(progress[0], seen, Clock::now() + std::chrono::seconds(120), round == 0 ? 5 : 1);
    ASSERT_FALSE(seen.empty()) << "round " << round << ": the child made no job";
    if (round == 0) one_job = (seen.back() - seen.front()) / 4;
    const auto span = std::max<Clock::duration>(3 * one_job, std::chrono::milliseconds(1));
    const auto at = std::uniform_int_distribution<Clock::rep>(0, span.count())(random);
    take_progress(progress[0], seen, Clock::now() + Clock::duration(at));
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);

    // The next start, in the server's order.
    auto programs = programs::ProgramStore::open(data);
    auto history = history::HistoryStore::open(data, programs);
    auto opened = job::open(data, programs);
    programs->collect();
    ASSERT_TRUE(opened.opened.job) << "round " << round << ": no job came back after " << seen.size() << " new jobs";
    EXPECT_TRUE(fs::exists(programs->path(opened.opened.job->source.sha256))) << "round " << round;
  }
}

}  // namespace
