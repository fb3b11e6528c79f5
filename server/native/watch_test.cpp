// The watch folder: confinement of every path an app gives (lexically and
// through links), the listing, opening, and the routes over them.

#include "server/native/watch.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/http.hpp"

namespace native::watch {
namespace {

namespace fs = std::filesystem;
using json::Value;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class WatchFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing_child::fresh_test_dir("watch");
    root_ = base_ / "folder";
    write(root_ / "b.nc", "G0 X1\n");
    write(root_ / "a.nc", "G0 X2\n");
    write(root_ / "Z.nc", "G0 X3\n");
    write(root_ / ".DS_Store", "x");
    write(root_ / "sub" / "inner.nc", "G1 Y1\n");
    write(root_ / "other" / "o.nc", "G1 Y2\n");
    write(base_ / "secret.nc", "outside\n");
    write(base_ / "x", "outside too\n");
    fs::create_symlink(base_ / "secret.nc", root_ / "out.nc");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "a.nc", root_ / "link.nc");
    fs::create_symlink(root_ / "missing.nc", root_ / "broken.nc");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::vector<std::string> names(std::string_view relative) const {
    std::vector<std::string> out;
    const auto listing = WatchFolder(root_).files(relative);
    for (const auto& e : listing["files"]) out.push_back(e["name"].get<std::string>());
    return out;
  }

  fs::path base_, root_;
};

TEST_F(WatchFolders, InsideWalksTheRelativePathAndNeverLeaves) {
  struct Case {
    std::string relative;
    std::string want;  // below the folder
  };
  const Case cases[] = {
      {"", ""},           {"/", ""},          {"sub/", "sub"},          {"../", ""},
      {"sub/../../x", ""}, {"sub/../other", "other"}, {"./sub/./inner.nc", "sub/inner.nc"},
      {"//\\\\sub", "sub"}, {"sub/a\\b", "sub/a\\b"},  {"../../../../etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto got = WatchFolder::inside(root_, c.relative);
    ASSERT_TRUE(got) << c.relative;
    EXPECT_EQ(*got, c.want.empty() ? root_ : root_ / c.want) << c.relative;
  }
}

TEST_F(WatchFolders, EveryWayOutIsRefusedAsNotFound) {
  const WatchFolder folder(root_);
  const std::string traversals[] = {
      "../x", "sub/../../x", "/etc/passwd", std::string("a.nc\0/../../x", 13), "..\\x", "\\..\\x",
      "out.nc", "up/secret.nc", "up/x", "sub", "", "missing.nc", "broken.nc",
  };
  for (const auto& t : traversals) {
    auto opened = folder.open(t);
    ASSERT_FALSE(opened) << t;
    EXPECT_EQ(opened.error().text(), "File not found") << t;
  }
  // Listing through a link that leads out lists nothing.
  EXPECT_TRUE(names("up").empty());
  EXPECT_EQ(names("../"), names(""));
  auto ok = folder.open("/sub/inner.nc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->read_all(), "G1 Y1\n");
  auto linked = folder.open("link.nc");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->read_all(), "G0 X2\n");
  EXPECT_EQ(WatchFolder().open("a.nc").error().text(), "No watch folder configured on the server");
}

TEST_F(WatchFolders, ListingIsSortedByBytesSkipsHiddenBrokenAndOutsideEntries) {
  EXPECT_EQ(names(""), (std::vector<std::string>{"Z.nc", "a.nc", "b.nc", "link.nc", "other", "sub"}));
  EXPECT_EQ(names("sub/../other"), std::vector<std::string>{"o.nc"});
  auto listing = WatchFolder(root_).files("sub/");
  EXPECT_EQ(listing["path"], "sub/");
  EXPECT_EQ(listing["configured"], true);
  ASSERT_EQ(listing["files"].size(), 1u);
  const auto& e = listing["files"][0];
  EXPECT_EQ(e["size"], 6u);
  EXPECT_EQ(e["type"], "f");
  EXPECT_TRUE(e["mtime"].is_string() && e["mtime"].get<std::string>().ends_with("Z"));
  auto all = WatchFolder(root_).files("");
  EXPECT_EQ(all["files"][3]["type"], "f");  // the link to a.nc: its target's type and size
  EXPECT_EQ(all["files"][3]["size"], 6u);
  EXPECT_EQ(all["files"][4]["type"], "d");
  // A file from before 1970 has no times.
  ::timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b.nc").c_str(), times, 0), 0);
  auto old = WatchFolder(root_).files("")["files"][2];
  EXPECT_TRUE(old["mtime"].is_null());
  EXPECT_TRUE(old["atime"].is_null());
  EXPECT_EQ(json::to_compact(WatchFolder().files("x")), R"({"configured":false,"files":[],"path":"x"})");
}

TEST_F(WatchFolders, ResolvePrefersTheOptionThenTheConfigurationThenTheDefault) {
  const Value config{{"watchDirectory", (root_ / "sub").string()}};
  EXPECT_EQ(WatchFolder::resolve(root_.string(), &config, base_).folder(), root_);
  EXPECT_EQ(WatchFolder::resolve(std::nullopt, &config, base_).folder(), root_ / "sub");
  // A missing folder serves nothing and the default is not made for it.
  EXPECT_FALSE(WatchFolder::resolve((base_ / "nope").string(), nullptr, base_).configured());
  EXPECT_FALSE(WatchFolder::resolve(std::string(), nullptr, base_).configured());
  EXPECT_FALSE(fs::exists(base_ / "Vantrel"));
  EXPECT_FALSE(WatchFolder::resolve((root_ / "a.nc").string(), nullptr, base_).configured());
  const Value empty{{"watchDirectory", ""}};
  EXPECT_EQ(WatchFolder::resolve(std::nullopt, &empty, base_).folder(), base_ / "Vantrel");
  EXPECT_TRUE(fs::is_directory(base_ / "Vantrel"));
}

TEST_F(WatchFolders, RoutesTakeTheFieldFromTheBodyOrTheQuery) {
  http::Stores stores{machine::settings::MachineSettings(machine::store::ConfigStore({}, base_ / "c.json")),
                      machine::tool::ToolSettings(machine::store::ConfigStore({}, base_ / "c.json")),
                      machine::macros::Macros(machine::store::ConfigStore({}, base_ / "c.json"), nullptr),
                      nullptr, WatchFolder(root_)};
  auto request = [](std::string query, std::string body) {
    ::http::Request r;
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
  };
  const auto by_query = http::watch_files(stores, request("path=sub", ""));
  EXPECT_EQ(http::watch_files(stores, request("", R"({"path":"sub"})")).body, by_query.body);
  EXPECT_EQ(http::watch_files(stores, request("path=sub", R"({"path":""})")).body, by_query.body);
  EXPECT_NE(by_query.body.find("inner.nc"), std::string::npos);
  EXPECT_EQ(http::watch_files(stores, request("path=a&path=b", "")).status, 400);

  struct Case {
    std::string query, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"file=a.nc", "", 200, "G0 X2\n"},
      {"", R"({"file":"sub/inner.nc"})", 200, "G1 Y1\n"},
      {"file=sub", "", 404, R"({"msg":"File not found"})"},
      {"file=..%2Fx", "", 404, R"({"msg":"File not found"})"},
      {"file=out.nc", "", 404, R"({"msg":"File not found"})"},
  };
  for (const auto& c : cases) {
    auto r = http::watch_file(stores, request(c.query, c.body));
    EXPECT_EQ(r.status, c.status) << c.query << c.body;
    EXPECT_EQ(r.body, c.reply) << c.query << c.body;
  }
  EXPECT_EQ(http::watch_status(stores).body, R"({"configured":true})");
  stores.watch = WatchFolder();
  EXPECT_EQ(http::watch_status(stores).body, R"({"configured":false})");
  EXPECT_EQ(http::watch_file(stores, request("file=a.nc", "")).body,
            R"({"msg":"No watch folder configured on the server"})");
  if (::geteuid() != 0) {  // the owner's permissions do not hold for root
    stores.watch = WatchFolder(root_);
    ::chmod((root_ / "b.nc").c_str(), 0);
    auto r = http::watch_file(stores, request("file=b.nc", ""));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"msg":"Failed reading file"})");
  }
}

}  // namespace
}  // namespace native::watch
