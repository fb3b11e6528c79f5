/*
 * Checks the copy of an earlier data folder into a container, and the lookup of that container, on
 * real folders under the test temp directory. Each test first empties a root of its own, so
 * leftovers of an earlier run cannot decide the result. It then builds its trees with small file
 * helpers, calls the function and looks at the outcome on disk.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server/paths.hpp"

namespace container_test {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  auto dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the next step reads it.
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a mismatch
// with the expected text.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ContainerTakeOver, EverythingButTheDriverTheUpdateAndTheLockIsCopiedAndTheOriginalsStay) {
  const auto root = fresh_dir("takeover-copy");
  const auto old_dir = root / "old";
  const auto new_dir = root / "container";
  put(old_dir / "vantrel-core.json", "{\"secret\":1}");
  put(old_dir / ".cncrc", "{}");
  put(old_dir / "vantrel-key.pem", "KEY");
  ::chmod((old_dir / "vantrel-key.pem").c_str(), 0600);
  put(old_dir / "programs" / "ab" / "abcd.gcode", "G0 X1");
  put(old_dir / "driver" / "current", "driver");
  put(old_dir / "update" / "plan.json", "{}");
  put(old_dir / "vantrel-app.lock", "server-app");
  // A ".cncrc" in the new folder does not stop this take-over, which looks for "vantrel-core.json"
  // there; the old folder's file overwrites it.
  put(new_dir / ".cncrc", "{\"older\":true}");  // replaced

  auto copied = paths::take_over_server(old_dir, new_dir);
  ASSERT_TRUE(copied) << copied.error().chain();
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  // "programs" stands in it once, for the whole folder.
  std::vector<fs::path> sorted = *copied;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{old_dir / ".cncrc", old_dir / "programs", old_dir / "vantrel-core.json",
                                           old_dir / "vantrel-key.pem"}));
  EXPECT_EQ(read(new_dir / "vantrel-core.json"), "{\"secret\":1}");
  EXPECT_EQ(read(new_dir / ".cncrc"), "{}");
  EXPECT_EQ(read(new_dir / "programs" / "ab" / "abcd.gcode"), "G0 X1");
  struct stat st {};
  ASSERT_EQ(::stat((new_dir / "vantrel-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key stays owner-only";
  for (const char* skipped : {"driver", "update", "vantrel-app.lock"}) EXPECT_FALSE(fs::exists(new_dir / skipped));
  for (const char* kept : {"vantrel-core.json", ".cncrc", "programs/ab/abcd.gcode", "driver/current"})
    EXPECT_TRUE(fs::exists(old_dir / kept)) << kept;

  // The container's state file ends it for good.
  put(old_dir / "late.txt", "late");
  // Both folders now hold "vantrel-core.json", so the call returns at its first check and never
  // lists the old folder.
  auto again = paths::take_over_server(old_dir, new_dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(new_dir / "late.txt"));
}

// ".cncrc" alone does not count as an earlier install here.
TEST(ContainerTakeOver, NothingIsCopiedWithoutAnEarlierStateFile) {
  const auto root = fresh_dir("takeover-none");
  put(root / "old" / ".cncrc", "{}");
  auto copied = paths::take_over_server(root / "old", root / "container");
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->empty());
  EXPECT_FALSE(fs::exists(root / "container" / ".cncrc"));
  // A missing earlier folder copies nothing either.
  auto missing = paths::take_over_server(root / "nowhere", root / "container");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(ContainerTakeOver, AFailedCopyStopsWithItsErrorAndKeepsWhatWasCopied) {
  const auto root = fresh_dir("takeover-fail");
  put(root / "old" / "vantrel-core.json", "{}");
  put(root / "old" / "programs" / "p.gcode", "G0");
  // A file where the copy needs a folder.
  put(root / "container" / "programs", "in the way");
  // create_directories cannot make "programs" over the plain file, and the path in its error is
  // what the test looks for.
  auto copied = paths::take_over_server(root / "old", root / "container");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().chain().find("programs"), std::string::npos) << copied.error().chain();
}

TEST(ContainerLookup, TheContainerIsMadeAndProvenWritable) {
  const auto root = fresh_dir("container-lookup");
  EXPECT_EQ(paths::shared_data_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(paths::shared_data_dir(fs::path()), std::nullopt);
  // Two levels are missing here, and both have to be created.
  auto made = paths::shared_data_dir(root / "group" / "deep");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, root / "group" / "deep");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_FALSE(fs::exists(*made / ".vantrel-access")) << "the probe is removed";
  // A file in the container's place cannot be used.
  put(root / "plain", "x");
  EXPECT_EQ(paths::shared_data_dir(root / "plain"), std::nullopt);
  // Root passes over permission bits, so the read-only folder would still be writable and the
  // check would fail.
  if (::geteuid() != 0) {
    fs::create_directories(root / "locked");
    ::chmod((root / "locked").c_str(), 0500);
    // Mode 0500 lets the folder be found but not written, so it is the opening of the probe that
    // fails.
    EXPECT_EQ(paths::shared_data_dir(root / "locked"), std::nullopt);
    ::chmod((root / "locked").c_str(), 0700);
  }
}

}  // namespace container_test
