/*
 * Checks how backup names are built from a stored path, and which entries of a real temporary
 * folder the cleanup deletes.
 */
#include "server/versioned.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(VersionedBackups, NamesTheBackupBesideTheFile) {
  EXPECT_EQ(versioned::backup_path("history/jobs/abc.json", 1), fs::path("history/jobs/abc.v1.bak"));
  EXPECT_EQ(versioned::backup_path("a.b.json", 12), fs::path("a.b.v12.bak"));
  // A dot at index 0 starts no extension, so the whole name stays as the stem.
  EXPECT_EQ(versioned::backup_path("/d/.cncrc", 3), fs::path("/d/.cncrc.v3.bak"));
  EXPECT_EQ(versioned::backup_path("noext", 0), fs::path("noext.v0.bak"));
  EXPECT_EQ(versioned::backup_path("trail.", 2), fs::path("trail.v2.bak"));
}

TEST(VersionedBackups, RemovesOnlyBackupFiles) {
  const fs::path dir = fs::path(testing::TempDir()) / "versioned-remove";
  fs::remove_all(dir);
  fs::create_directories(dir / "folder.bak");
  // Only the first two go: ".bak" has four characters where the cleanup wants more, and the suffix
  // match is case-sensitive.
  for (const char* name : {"abc.v1.bak", "x.bak", ".bak", "abc.BAK", "abc.bak.json", "abc.json"}) {
    std::ofstream(dir / name) << "x";
  }
  versioned::remove_backups(dir);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sort before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".bak", "abc.BAK", "abc.bak.json", "abc.json", "folder.bak"}));
  versioned::remove_backups(dir / "missing");  // nothing to do, nothing reported
  fs::remove_all(dir);
}

}  // namespace
