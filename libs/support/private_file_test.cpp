#include "support/private_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>

namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("vantrel-private-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static void plant(const fs::path& p, const std::string& content, mode_t mode) {
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }

  fs::path dir_;
};

TEST_F(PrivateFile, WritesOwnerOnlyAndCreatesTheFolderChain) {
  const auto target = dir_ / "a" / "b" / "vantrel-core.json";
  ASSERT_TRUE(state::write_private_atomically(target, "{\"secret\":\"s\"}"));
  EXPECT_EQ(read(target), "{\"secret\":\"s\"}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // Replacing a file that others could read leaves an owner-only file.
  const auto open_file = dir_ / "cert.pem";
  plant(open_file, "old", 0644);
  ASSERT_TRUE(state::write_private_atomically(open_file, "new"));
  EXPECT_EQ(read(open_file), "new");
  EXPECT_EQ(mode_of(open_file), 0600u);

  ASSERT_TRUE(state::write_private_atomically(open_file, ""));
  EXPECT_EQ(read(open_file), "");
}

TEST_F(PrivateFile, APlantedTemporaryNeverReceivesTheContent) {
  const auto target = dir_ / "vantrel-key.pem";
  const auto tmp = dir_ / "vantrel-key.pem.tmp";
  plant(tmp, "planted", 0644);
  // Whoever planted it keeps it open, hoping to read what is written next.
  const int watcher = ::open(tmp.c_str(), O_RDONLY);
  ASSERT_GE(watcher, 0);

  ASSERT_TRUE(state::write_private_atomically(target, "PRIVATE KEY"));
  EXPECT_EQ(read(target), "PRIVATE KEY");
  EXPECT_EQ(mode_of(target), 0600u);
  char buf[64] = {};
  const ssize_t n = ::pread(watcher, buf, sizeof buf, 0);
  ::close(watcher);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "planted");
}

TEST_F(PrivateFile, ALinkNamedLikeTheTemporaryIsNotFollowed) {
  const auto target = dir_ / "vantrel-core.json";
  const auto victim = dir_ / "victim";
  plant(victim, "victim", 0644);
  fs::create_symlink(victim, target.string() + ".tmp");
  ASSERT_TRUE(state::write_private_atomically(target, "secret"));
  EXPECT_EQ(read(victim), "victim");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(read(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);

  // A dangling link does not make its target appear.
  const auto ghost = dir_ / "ghost";
  fs::create_symlink(ghost, target.string() + ".tmp");
  ASSERT_TRUE(state::write_private_atomically(target, "again"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ghost)));
  EXPECT_EQ(read(target), "again");
}

TEST_F(PrivateFile, LeftoverTemporaryAndNarrowCreationMask) {
  const auto target = dir_ / "vantrel-config.json";
  plant(target.string() + ".tmp", "partial content of an interrupted wri", 0600);
  const mode_t old_mask = ::umask(0277);
  auto r = state::write_private_atomically(target, "{}");
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(PrivateFile, FailuresLeaveTheTargetAsItWas) {
  auto nul = state::write_private_atomically(std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");

  // The folder cannot be made: a file stands in its place.
  plant(dir_ / "file", "f", 0600);
  auto no_folder = state::write_private_atomically(dir_ / "file" / "x.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().message().find("(os error"), std::string::npos);
  EXPECT_EQ(read(dir_ / "file"), "f");

  // A non-empty folder in the target's place cannot be replaced.
  fs::create_directories(dir_ / "taken" / "inside");
  auto taken = state::write_private_atomically(dir_ / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("(os error"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  // The temporary, which held the whole content, is gone as well.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(PrivateFile, WritersAtTheSameTimeEachLandWhole) {
  // The server and its update helper replace one settings file; a shared
  // temporary would let one rename the other's half-written file.
  const auto target = dir_ / "vantrel-update.json";
  std::vector<std::string> contents;
  for (int t = 0; t < 4; ++t) contents.push_back(std::string(20000 + t, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (!state::write_private_atomically(target, contents[static_cast<std::size_t>(t)])) ++failures;
        const std::string now = read(target).value_or("");
        if (std::find(contents.begin(), contents.end(), now) == contents.end()) torn = true;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(torn.load());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"vantrel-update.json"}));
}

// Each write's content names its own length and checksum, so a partial file
// or a mix of two writes is recognised.
std::string content_for(unsigned k) {
  const std::size_t size = 1 + (static_cast<std::size_t>(k) * 7919) % 300000;
  std::string payload(size, '\0');
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<char>('a' + (k + i * 31) % 26);
    h = (h ^ static_cast<unsigned char>(payload[i])) * 1099511628211ull;
  }
  return "VANTREL " + std::to_string(size) + " " + std::to_string(h) + "\n" + payload;
}

bool intact(const std::string& s) {
  const auto nl = s.find('\n');
  if (nl == std::string::npos || !s.starts_with("VANTREL ")) return false;
  std::istringstream head(s.substr(8, nl - 8));
  std::size_t size = 0;
  std::uint64_t want = 0;
  head >> size >> want;
  if (s.size() - nl - 1 != size) return false;
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = nl + 1; i < s.size(); ++i)
    h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h == want;
}

TEST_F(PrivateFile, KilledWritersNeverLeaveAPartialOrEmptyFile) {
  const auto target = dir_ / "vantrel-core.json";
  ASSERT_TRUE(state::write_private_atomically(target, content_for(0)));
  int leftovers = 0;
  for (unsigned round = 0; round < 60; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipefd[0]);
      // The next content is ready before the writer reports, so the kill
      // lands inside a write rather than while content is being made.
      std::string next = content_for(round * 1000 + 1);
      for (unsigned k = round * 1000 + 2;; ++k) {
        if (!state::write_private_atomically(target, next)) ::_exit(3);
        next = content_for(k);
        const char done = 1;
        if (::write(pipefd[1], &done, 1) != 1) ::_exit(4);
      }
    }
    ::close(pipefd[1]);
    // Let the writer finish a few rewrites, then kill it at a varying point of
    // the next one.
    for (unsigned seen = 0; seen < 1 + round % 3;) {
      char b;
      const ssize_t n = ::read(pipefd[0], &b, 1);
      ASSERT_EQ(n, 1) << "the writer stopped";
      ++seen;
    }
    ::usleep((round * 397) % 5000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with status " << WEXITSTATUS(status);

    const auto content = read(target);
    ASSERT_TRUE(content.has_value()) << "round " << round;
    ASSERT_TRUE(intact(*content)) << "round " << round << ": " << content->size() << " bytes";
    ASSERT_EQ(mode_of(target), 0600u);
    if (fs::exists(target.string() + ".tmp")) ++leftovers;
  }
  // The next write after a killed one goes through whatever was left.
  ASSERT_TRUE(state::write_private_atomically(target, content_for(7)));
  EXPECT_EQ(read(target), content_for(7));
  std::printf("killed during a write with the temporary present: %d of 60 rounds\n", leftovers);
}

// What the folder sync warning was told, for the test that sets it.
struct Told {
  std::filesystem::path folder;
  std::string error;
  int times = 0;
};
Told told;

TEST_F(PrivateFile, AFailedFolderSyncAfterTheRenameIsASavedWrite) {
  state::set_folder_sync_warning([](const fs::path& folder, const support::Error& e) {
    told.folder = folder;
    told.error = e.message();
    ++told.times;
  });
  struct Case {
    int fault;
    bool warned;  // some file systems cannot sync a folder at all: no warning
  };
  const auto target = dir_ / "vantrel-core.json";
  int round = 0;
  for (const Case c : {Case{EIO, true}, Case{ENOSPC, true}, Case{EINVAL, false}}) {
    SCOPED_TRACE(c.fault);
    told = {};
    const std::string content = "round " + std::to_string(++round);
    state::testing::fail_folder_sync(c.fault);
    auto written = state::write_private_atomically(target, content);
    state::testing::fail_folder_sync(0);
    EXPECT_TRUE(written) << written.error().chain();
    EXPECT_EQ(read(target), content);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    EXPECT_EQ(told.times, c.warned ? 1 : 0);
    if (c.warned) {
      EXPECT_EQ(told.folder, dir_);
      EXPECT_EQ(told.error, support::Error::from_errno(c.fault).message());
    }
  }
  state::set_folder_sync_warning(nullptr);
  // A failure before the rename still fails the write.
  fs::create_directories(dir_ / "in-the-way.json" / "x");
  EXPECT_FALSE(state::write_private_atomically(dir_ / "in-the-way.json", "new"));
}

}  // namespace
