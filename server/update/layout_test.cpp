/*
 * Exercises the layout code on real files, folders and links in a scratch directory, and on plain
 * paths where the path alone decides. The fixture's touch() lays out a tree, a layout or link
 * function runs on it, and the test then checks both the returned value and what is on disk.
 * Within a test, later steps often build on what earlier ones left behind, so their order matters.
 */
#include "server/update/layout.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "server/logging/forked_child.hpp"

namespace fs = std::filesystem;
using namespace update;

namespace {

// googletest makes a new fixture object for each test and runs TearDown even after a failed
// ASSERT, so no test sees another's files.
class LayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("layout");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes missing parent folders and overwrites an existing file. The stream is a temporary,
  // closed at the end of the statement, so the content is on disk for the next step.
  void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A file that cannot be opened reads as the empty string, so it shows up as a content mismatch.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(LayoutTest, DetectsAppBundlesOnlyInApplications) {
  auto in_apps = layout::detect("/Applications/Vantrel Server.app/Contents/MacOS/vantrel-core", true, "/data");
  ASSERT_TRUE(std::holds_alternative<layout::MacApp>(in_apps));
  EXPECT_EQ(std::get<layout::MacApp>(in_apps).bundle, fs::path("/Applications/Vantrel Server.app"));
  EXPECT_EQ(std::get<layout::MacApp>(in_apps).driver, fs::path("/data/driver"));
  // Refused in turn: a bundle in another folder, a lowercase "applications", a program outside any
  // bundle, and a bundle with no name before ".app".
  for (const char* exe : {"/Users/me/Downloads/Vantrel Server.app/Contents/MacOS/vantrel-core",
                          "/applications/Vantrel Server.app/Contents/MacOS/vantrel-core",
                          "/Applications/Vantrel/vantrel-core", "/Applications/.app/Contents/MacOS/x"}) {
    auto l = layout::detect(exe, true, "/data");
    ASSERT_TRUE(std::holds_alternative<layout::Unmanaged>(l)) << exe;
    EXPECT_EQ(std::get<layout::Unmanaged>(l).reason, "not run from an app in an Applications folder");
  }
}

TEST_F(LayoutTest, DetectsTheVersionedLayout) {
  touch(dir_ / "versions/1.2.0/vantrel-core");
  fs::create_symlink("versions/1.2.0", dir_ / "current");
  // Started through the link or from the real folder, the program must be traced to the same root.
  for (const fs::path& exe : {dir_ / "current/vantrel-core", dir_ / "versions/1.2.0/vantrel-core"}) {
    auto l = layout::detect(exe, false, "/data");
    ASSERT_TRUE(std::holds_alternative<layout::Versions>(l)) << exe;
    EXPECT_EQ(std::get<layout::Versions>(l).root, dir_);
  }
  fs::remove(dir_ / "current");
  touch(dir_ / "versions/latest/vantrel-core");
  fs::create_symlink("versions/latest", dir_ / "current");
  // The first path fails because the link now names "latest", which is not a version; the second
  // because "bin" is neither "current" nor a folder under "versions".
  for (const fs::path& exe : {dir_ / "current/vantrel-core", dir_ / "bin/vantrel-core"}) {
    auto l = layout::detect(exe, false, "/data");
    ASSERT_TRUE(std::holds_alternative<layout::Unmanaged>(l));
    EXPECT_EQ(std::get<layout::Unmanaged>(l).reason, "not run from <root>/versions/<version>");
  }
}

TEST_F(LayoutTest, PicksTheDriverOfEachLayout) {
  const fs::path shipped = dir_ / "bin/vantrel-driver";
  touch(shipped, "shipped");
  EXPECT_EQ(layout::driver_for(layout::Unmanaged{"r"}, shipped, "0.6.0"), shipped);
  EXPECT_EQ(layout::driver_for(layout::Unmanaged{"r"}, std::nullopt, "0.6.0"), std::nullopt);

  // There is no "current" link yet. A versioned layout does not fall back to the shipped driver,
  // so the answer is empty although that file exists.
  EXPECT_EQ(layout::driver_for(layout::Versions{dir_}, shipped, "0.6.0"), std::nullopt);
  touch(dir_ / "versions/1.0.0/vantrel-driver");
  fs::create_symlink("versions/1.0.0", dir_ / "current");
  EXPECT_EQ(layout::driver_for(layout::Versions{dir_}, shipped, "0.6.0"), dir_ / "current/vantrel-driver");

  // The app layout copies the shipped driver out of the bundle first.
  const fs::path drivers = dir_ / "data/driver";
  auto mac = layout::MacApp{dir_ / "Applications/V.app", drivers};
  // The driver folder does not exist yet, so this call seeds it: it copies the program into 0.6.0,
  // points "current" there and returns the path through the link.
  EXPECT_EQ(layout::driver_for(mac, shipped, "0.6.0"), drivers / "current/vantrel-driver");
  EXPECT_EQ(read(drivers / "0.6.0/vantrel-driver"), "shipped");
  EXPECT_EQ(link::target_name(drivers / "current"), "0.6.0");
  // touch() creates files without execute bits, so this mode can only come from install_file().
  EXPECT_EQ(fs::status(drivers / "0.6.0/vantrel-driver").permissions(), fs::perms(0755));
}

TEST_F(LayoutTest, SeedsTheMacDriverOnlyWhenNewer) {
  const fs::path drivers = dir_ / "driver";
  const fs::path shipped = dir_ / "vantrel-driver";
  touch(shipped, "1.2.0");
  touch(drivers / "1.3.0/vantrel-driver", "1.3.0");
  ASSERT_TRUE(link::switch_to(drivers / "current", "1.3.0"));
  EXPECT_EQ(layout::seed_mac_driver(drivers, shipped, "1.2.0"), false);
  EXPECT_FALSE(fs::exists(drivers / "1.2.0"));

  // The link still names 1.3.0, but without its program that version no longer counts, and the
  // older 1.2.0 goes in.
  fs::remove(drivers / "1.3.0/vantrel-driver");
  EXPECT_EQ(layout::seed_mac_driver(drivers, shipped, "1.2.0"), true);
  EXPECT_EQ(link::target_name(drivers / "current"), "1.2.0");

  // The given version is parsed before anything is copied, and the parser's error comes back
  // unchanged.
  auto bad = layout::seed_mac_driver(drivers, shipped, "v2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed: version v2 is not semver");
}

TEST_F(LayoutTest, SwitchingALinkReplacesItInOneStep) {
  const fs::path l = dir_ / "current";
  touch(dir_ / "current.switching");  // left by an interrupted switch
  // The first call has no link to replace, only the leftover file to clear; the second replaces an
  // existing link.
  ASSERT_TRUE(link::switch_to(l, "1.0.0"));
  ASSERT_TRUE(link::switch_to(l, "2.0.0"));
  EXPECT_EQ(fs::read_symlink(l), fs::path("2.0.0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "current.switching")));
  // No folder 2.0.0 was made: resolving works on the link's text and does not need the target to
  // exist.
  EXPECT_EQ(link::resolve(l).value(), dir_ / "2.0.0");
  EXPECT_EQ(link::target_name(dir_ / "missing"), std::nullopt);
  // A trailing slash gives the path an empty last part, so the name has to come from the part
  // before it.
  fs::create_symlink("versions/1.2.0/", dir_ / "slash");
  EXPECT_EQ(link::target_name(dir_ / "slash"), "1.2.0");
  fs::create_symlink("/", dir_ / "root");
  EXPECT_EQ(link::target_name(dir_ / "root"), std::nullopt);
  fs::create_symlink("a/..", dir_ / "up");
  EXPECT_EQ(link::target_name(dir_ / "up"), std::nullopt);
}

TEST_F(LayoutTest, ReportsTheInstalledVersionsOfEachLayout) {
  // Versioned: components.json names what it knows; the driver falls back to
  // the current version, the rest to the running one.
  const fs::path root = dir_ / "root";
  // Core's version differs from the folder's on purpose, so the result shows which source was
  // used. "gadget" names no component and is dropped.
  touch(root / "versions" / "1.2.0" / "components.json", "{\"core\": \"1.2.1\", \"gadget\": \"9\"}");
  fs::create_directory_symlink("versions/1.2.0", root / "current");
  auto v = layout::installed(layout::Versions{root}, Platform::linux_x64, "0.6.0");
  EXPECT_EQ(v.version, "1.2.0");
  EXPECT_EQ(v.list(), (std::vector<std::pair<Component, std::string>>{{Component::core, "1.2.1"},
                                                                      {Component::driver, "1.2.0"}}));
  // The number voids the whole file, so core falls back to the running 0.6.0, not to the folder's
  // 1.2.0.
  touch(root / "versions" / "1.2.0" / "components.json", "{\"core\": 1}");
  EXPECT_TRUE(layout::read_components(root / "versions" / "1.2.0").empty());
  EXPECT_EQ(layout::installed(layout::Versions{root}, Platform::linux_x64, "0.6.0").components.at(Component::core),
            "0.6.0");

  // macOS: a newer driver installed on its own raises the installed version.
  const fs::path drivers = dir_ / "driver";
  fs::create_directories(drivers);
  // The link dangles, which is enough here: for the driver only the name of the link's target is
  // read.
  fs::create_directory_symlink("0.6.1", drivers / "current");
  auto m = layout::installed(layout::MacApp{"/Applications/V.app", drivers}, Platform::macos_x64, "0.6.0");
  EXPECT_EQ(m.version, "0.6.1");
  EXPECT_EQ(m.list(), (std::vector<std::pair<Component, std::string>>{{Component::app, "0.6.0"},
                                                                      {Component::driver, "0.6.1"}}));
  fs::remove(drivers / "current");
  // An older driver must not pull the installed version below that of the running app.
  fs::create_directory_symlink("0.5.9", drivers / "current");
  EXPECT_EQ(layout::installed(layout::MacApp{"/Applications/V.app", drivers}, Platform::macos_x64, "0.6.0").version,
            "0.6.0");

  // Windows has four components; without the installer three remain.
  auto u = layout::installed(layout::Unmanaged{"why"}, Platform::windows_x64, "0.6.0");
  EXPECT_EQ(u.list().size(), 3u) << "installer is never reported";
}

TEST(AppBundle, RecognisesTheBundlePath) {
  EXPECT_TRUE(tray::in_app_bundle("/A/X.app/Contents/MacOS/p"));
  // The near misses each break one rule: the case of the extension, a name before it, and the
  // folder MacOS.
  EXPECT_FALSE(tray::in_app_bundle("/A/X.App/Contents/MacOS/p"));
  EXPECT_FALSE(tray::in_app_bundle("/A/.app/Contents/MacOS/p"));
  EXPECT_FALSE(tray::in_app_bundle("/A/X.app/Contents/Resources/p"));
}


TEST_F(LayoutTest, BuildsAVersionBesideTheCurrentOne) {
  const fs::path root = dir_ / "root";
  const fs::path cur = root / "versions" / "1.1.0";
  // Every file's content names its version, so a mix-up between old and new shows when it is read
  // back.
  touch(cur / "vantrel-core", "core 1.1");
  touch(cur / "vantrel-driver", "driver 1.1");
  touch(cur / "share" / "notes.txt", "notes");
  touch(cur / "components.json", R"({"core":"1.1.0","driver":"1.1.0"})");
  fs::create_symlink("notes.txt", cur / "share" / "readme");
  // Leftovers of an interrupted build and an old copy of the version go first.
  touch(root / "versions" / ".1.2.0.partial" / "junk");
  touch(root / "versions" / "1.2.0" / "stale");
  touch(dir_ / "new-driver", "driver 1.2");
  // Only the driver is staged, so core keeps 1.1.0 in the list while the driver moves to 1.2.0.
  const std::map<Component, std::string> components{{Component::core, "1.1.0"}, {Component::driver, "1.2.0"}};
  auto built = layout::build_version(root, "1.1.0", "1.2.0", Platform::linux_x64,
                                     {{Component::driver, dir_ / "new-driver"}}, components);
  ASSERT_TRUE(built) << built.error().chain();
  const fs::path v = root / "versions" / "1.2.0";
  EXPECT_EQ(*built, v);
  EXPECT_FALSE(fs::exists(root / "versions" / ".1.2.0.partial"));
  EXPECT_FALSE(fs::exists(v / "stale"));
  EXPECT_EQ(read(v / "vantrel-driver"), "driver 1.2");
  // This would fail if the new driver had been written into a file hard-linked to the old one.
  EXPECT_EQ(read(cur / "vantrel-driver"), "driver 1.1") << "the current version is untouched";
  EXPECT_EQ(fs::status(v / "vantrel-driver").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Unchanged files are the same inodes.
  EXPECT_TRUE(fs::equivalent(v / "vantrel-core", cur / "vantrel-core"));
  // Files in subfolders are linked one by one too; the folders themselves are made new.
  EXPECT_TRUE(fs::equivalent(v / "share" / "notes.txt", cur / "share" / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(v / "share" / "readme"));
  EXPECT_EQ(layout::read_components(v), components);
  // The exact text is fixed here: two-space indentation and no newline at the end.
  EXPECT_EQ(read(v / "components.json"), "{\n  \"core\": \"1.1.0\",\n  \"driver\": \"1.2.0\"\n}");

  // The version in use is never rebuilt.
  auto again = layout::build_version(root, "1.2.0", "1.2.0", Platform::linux_x64, {}, components);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "version 1.2.0 is the one installed");
  EXPECT_TRUE(fs::exists(v / "vantrel-driver"));

  // A current version that is missing fails and leaves no version folder.
  auto missing = layout::build_version(root, "0.9.0", "1.3.0", Platform::linux_x64, {}, components);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(root / "versions" / "1.3.0"));
}

TEST_F(LayoutTest, PruneLeavesTheTwoVersionsAndEveryOtherName) {
  const fs::path v = dir_ / "versions";
  // The pre-release 0.9.0-beta.1 counts as a version and goes together with 1.1.0. "notes" and the
  // hidden partial folder do not parse as versions and stay.
  for (const char* name : {"1.1.0", "0.9.0-beta.1", "1.2.0", "1.3.0", "notes", ".1.4.0.partial"}) touch(v / name / "f");
  fs::create_directory_symlink("1.3.0", v / "current");
  layout::prune(v, "1.2.0", "1.3.0");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(v)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".1.4.0.partial", "1.2.0", "1.3.0", "current", "notes"}));
  layout::prune(dir_ / "nowhere", "a", "b");  // an unreadable folder is left alone
}

}  // namespace
