#include "server/update/platform_unix.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace platform_unix_test {

namespace pu = update::platform_unix;
using namespace std::chrono_literals;

std::expected<std::string, std::string> sh(const std::string& script, std::chrono::nanoseconds limit = 30s) {
  return pu::run_program("/bin/sh", "sh", {"-c", script}, limit);
}

TEST(PlatformUnixRun, OutcomesOfACommand) {
  // Success gives standard output alone; what went to standard error is dropped.
  auto ok = sh("echo out; echo noise >&2");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "out\n");
  // Failure names the command, the status and the trimmed standard error.
  auto bad = sh("echo ignored; echo bad >&2; exit 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "sh -c echo ignored; echo bad >&2; exit 1 failed (exit status: 1): bad");
  auto killed = sh("kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().find("failed (signal: 9 (SIGKILL)): "), std::string::npos) << killed.error();
  // Much output on both streams does not block the child.
  auto lots = sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                 "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done");
  ASSERT_TRUE(lots) << lots.error();
  EXPECT_EQ(lots->size(), 2000u * 41u);
  // Output that is not UTF-8 reads as nothing.
  auto binary = sh("printf '\\377\\376'");
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, "");
  // Standard input is the null device: a reader sees its end at once.
  auto input = sh("cat; echo done");
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, "done\n");
}

TEST(PlatformUnixRun, AProgramThatCannotStart) {
  auto missing = pu::run_program("/nonexistent/ditto", "ditto", {"-x", "-k", "a b"}, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ditto -x -k a b: No such file or directory (os error 2)");
}

TEST(PlatformUnixRun, AHungCommandIsKilledAtItsTimeOut) {
  // The child leaves a grandchild holding the pipes; the run must still end
  // at its limit and the child be gone.
  const auto before = std::chrono::steady_clock::now();
  auto hung = sh("sleep 300 & echo $! ; exec sleep 300", 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "sh -c sleep 300 & echo $! ; exec sleep 300 did not finish within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

TEST(PlatformUnixRun, TheCommandTextReplacesInvalidText) {
  EXPECT_EQ(pu::command_text("codesign", {"-dv", "a\xff"}), "codesign -dv a\xEF\xBF\xBD");
  EXPECT_EQ(pu::command_text("ps", {}), "ps");
}

TEST(PlatformUnixWaitGone, EmptyGoneAndLiving) {
  EXPECT_TRUE(pu::wait_gone({}, 0s));
  // A pid no process has: gone after one probe.
  pid_t unused = 4'000'000;
  while (::kill(unused, 0) == 0 || errno != ESRCH) --unused;
  EXPECT_TRUE(pu::wait_gone({unused, -5}, 0s));
  // A living process holds the wait to its deadline.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(pu::wait_gone({child}, 300ms));
  // Once it has gone (reaped), the wait ends before its deadline.
  std::thread reaper([child] {
    std::this_thread::sleep_for(200ms);
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
  });
  EXPECT_TRUE(pu::wait_gone({child}, 60s));
  reaper.join();
}

TEST(ToolTable, EveryToolHasAnAbsolutePathOfItsOwnName) {
  using update::tools::Tool;
  for (Tool t : {Tool::launchctl, Tool::plutil, Tool::id, Tool::ps, Tool::open, Tool::ditto, Tool::codesign}) {
    const std::filesystem::path p = update::tools::path(t);
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_EQ(p.filename().string(), update::tools::name(t));
  }
}

}  // namespace platform_unix_test
