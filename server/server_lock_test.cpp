/*
 * Tests the lock against real files in a temporary folder, all within one process. This works
 * because flock ties a lock to the open file description, so two separate opens of the same file
 * conflict even in one program. fresh gives each test an empty folder, and OtherHolder plays a
 * holder whose text the test chooses.
 */
#include "server/server_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace server_lock_test {

namespace fs = std::filesystem;

fs::path fresh(const char* name) {
  auto dir = fs::path(testing::TempDir()) / name;
  // What an earlier run left behind would otherwise be found by the test.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another holder: a lock on the same file through a descriptor of its own.
struct OtherHolder {
  int fd;
  explicit OtherHolder(const fs::path& file, const std::string& text) {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // EXPECT, not ASSERT, as a constructor cannot use gtest's fatal checks, which return from the
    // function.
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherHolder() { ::close(fd); }
};

TEST(ServerLock, TheFirstTakesItAndWritesItsHolderAndTheLockEndsWithIt) {
  const auto dir = fresh("lock-first");
  {
    auto got = server_lock::acquire(dir, false);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<server_lock::Acquired>(*got));
    // The lock is advisory, so a plain read of the file still works.
    EXPECT_EQ(text_of(dir / "vantrel-app.lock"), "server-app");
    // A second instance finds it busy, held by the server app, and writes nothing.
    auto second = server_lock::acquire(dir, true);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<server_lock::Busy>(*second));
    EXPECT_EQ(std::get<server_lock::Busy>(*second).holder, server_lock::Holder::ServerApp);
    EXPECT_EQ(text_of(dir / "vantrel-app.lock"), "server-app");
  }
  // Released: the next holder rewrites the text whole.
  auto client = server_lock::acquire(dir, true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(std::holds_alternative<server_lock::Acquired>(*client));
  // The new text is the shorter one: written over the old without emptying the file, it would read
  // "mac-appapp".
  EXPECT_EQ(text_of(dir / "vantrel-app.lock"), "mac-app");
  EXPECT_TRUE(fs::exists(dir / "vantrel-app.lock"));
}

TEST(ServerLock, ABusyLockTellsItsHolderByTheTrimmedText) {
  struct Case {
    const char* text;
    server_lock::Holder holder;
  };
  const Case cases[] = {
      {"mac-app", server_lock::Holder::MacApp},
      {"  mac-app\n", server_lock::Holder::MacApp},
      {"server-app", server_lock::Holder::ServerApp},
      {"\tserver-app \r\n", server_lock::Holder::ServerApp},
      {"", server_lock::Holder::Other},
      {"mac-app2", server_lock::Holder::Other},
      {"MAC-APP", server_lock::Holder::Other},
  };
  const auto dir = fresh("lock-busy");
  for (const auto& c : cases) {
    // Destroyed at the end of each round, which frees the lock; the next round opens the file anew
    // and truncates it.
    OtherHolder other(dir / "vantrel-app.lock", c.text);
    auto got = server_lock::acquire(dir, false);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<server_lock::Busy>(*got)) << c.text;
    EXPECT_EQ(std::get<server_lock::Busy>(*got).holder, c.holder) << "'" << c.text << "'";
    EXPECT_EQ(text_of(dir / "vantrel-app.lock"), c.text) << "the holder's text stays";
  }
}

TEST(ServerLock, AFolderThatCannotHoldTheFileIsAnError) {
  const auto dir = fresh("lock-missing");
  // Opening with O_CREAT makes a missing file but not its missing parent folders, so the open
  // itself fails.
  auto got = server_lock::acquire(dir / "no" / "such", false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain().find("vantrel-app.lock"), std::string::npos) << got.error().chain();
}

}  // namespace server_lock_test
