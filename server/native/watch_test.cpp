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
#include "server/http/body_channel.hpp"
#include "server/native/test_routes.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/http.hpp"
#include "server/runtime/testing.hpp"

namespace native::watch {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Parent directories are made first, so a test can name a nested file directly. An existing file
// is emptied and refilled, which the size tests use to restore big.nc. The temporary stream closes
// at the end of the statement, so the bytes are on disk before the next line runs.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A reply's body as the client would get it: the whole body, or the bytes
// before the failure that cut it off with the failure's text.
struct Drained {
  std::string bytes;
  std::optional<std::string> failure;
};
// A reply without a stream is already complete in its body. Otherwise the pieces are pulled on the
// runtime until the source reports an error or an empty piece, and the bytes gathered before an
// error are kept beside its text.
Drained drain(rt::Runtime& runtime, const ::http::Response& r) {
  if (!r.stream) return {r.body, std::nullopt};
  // The source is a by-value parameter, so the coroutine's own frame keeps it alive across each
  // suspension.
  auto pull = [](std::shared_ptr<::http::BodySource> body) -> boost::asio::awaitable<Drained> {
    Drained d;
    for (;;) {
      auto piece = co_await body->next();
      if (!piece) {
        d.failure = piece.error();
        co_return d;
      }
      // A successful result holding no piece marks the regular end of the body, unlike the error
      // handled above.
      if (!*piece) co_return d;
      d.bytes += **piece;
    }
  };
  return runtime.block_on(pull(r.stream));
}

// Bytes that are not all alike, so that a piece in the wrong place shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The step of 7 runs through all 26 letters, and i / 4093 shifts the cycle by one letter every
  // 4093 bytes. Index 0 gives 'A' and index 1 gives 'H'. Index 4093 gives (28651 + 1) % 26 = 0,
  // 'A' again, where the plain cycle would give 'Z'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (i * 7 + i / 4093) % 26);
  return out;
}

class WatchFolders : public ::testing::Test {
 protected:
  // Builds a served folder inside a larger base directory. Two real files lie beside the folder,
  // so a path that escaped would find something to open and the test would notice.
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
    // Four kinds of link: to a file outside, to the directory above, to a file inside, and to a
    // target that does not exist. Creating the last one succeeds because the target is not
    // checked.
    fs::create_symlink(base_ / "secret.nc", root_ / "out.nc");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "a.nc", root_ / "link.nc");
    fs::create_symlink(root_ / "missing.nc", root_ / "broken.nc");
  }
  // remove_all deletes links without following them, so "up", which points back at base_, causes
  // no loop.
  void TearDown() override { fs::remove_all(base_); }

  // Returns the listed names in the order the listing gives them, so callers can check sorting as
  // well as content.
  std::vector<std::string> names(std::string_view relative) const {
    std::vector<std::string> out;
    // The listing is kept in a local because the loop walks a reference into it.
    const auto listing = WatchFolder(root_).files(relative);
    for (const auto& e : listing["files"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
  // What the routes need, with the folder of the fixture as the watch folder.
  http::Stores routes_stores() const {
    // The three settings stores share one path, c.json, which lies in base_ beside the served
    // folder and so cannot turn up in a listing.
    return {machine::settings::MachineSettings(machine::store::ConfigStore({}, base_ / "c.json")),
            machine::tool::ToolSettings(machine::store::ConfigStore({}, base_ / "c.json")),
            machine::macros::Macros(machine::store::ConfigStore({}, base_ / "c.json"), nullptr), nullptr,
            WatchFolder(root_)};
  }

  // base_ holds everything a test creates and is removed as a whole; root_ is the part below it
  // that is served.
  fs::path base_, root_;
};

TEST_F(WatchFolders, InsideWalksTheRelativePathAndNeverLeaves) {
  struct Case {
    std::string relative;
    std::string want;  // below the folder
  };
  // In "sub/../../x" the first ".." returns to the folder and the second ends the walk there, so
  // "x" is not appended and the result is the folder itself. Backslashes are dropped only at the
  // front; in "sub/a\b" the backslash is part of a file name.
  const Case cases[] = {
      {"", ""},           {"/", ""},          {"sub/", "sub"},          {"../", ""},
      {"sub/../../x", ""}, {"sub/../other", "other"}, {"./sub/./inner.nc", "sub/inner.nc"},
      {"//\\\\sub", "sub"}, {"sub/a\\b", "sub/a\\b"},  {"../../../../etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto got = WatchFolder::inside(root_, c.relative);
    ASSERT_TRUE(got) << c.relative;
    // The empty case is compared with root_ itself, since root_ / "" would add a trailing
    // separator and the two paths would differ.
    EXPECT_EQ(*got, c.want.empty() ? root_ : root_ / c.want) << c.relative;
  }
}

TEST_F(WatchFolders, EveryWayOutIsRefusedAsNotFound) {
  const WatchFolder folder(root_);
  // The length 13 keeps the zero byte and what follows it in the string. Without it the string
  // would end at "a.nc", a file that exists and opens. "sub" and "" name directories, which are
  // refused like missing files because only regular files open.
  const std::string traversals[] = {
      "../x", "sub/../../x", "/etc/passwd", std::string("a.nc\0/../../x", 13), "..\\x", "\\..\\x",
      "out.nc", "up/secret.nc", "up/x", "sub", "", "missing.nc", "broken.nc",
  };
  for (const auto& t : traversals) {
    auto opened = folder.open(t);
    // The assertion must stop the test here, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(opened) << t;
    EXPECT_EQ(opened.error().text(), "File not found") << t;
  }
  // Listing through a link that leads out lists nothing.
  EXPECT_TRUE(names("up").empty());
  // The ".." ends the walk at the folder, so the listing is that of the folder itself and not of
  // base_.
  EXPECT_EQ(names("../"), names(""));
  auto ok = folder.open("/sub/inner.nc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->read_all(), "G1 Y1\n");
  // A link is not refused as such: link.nc leads to a.nc inside the folder, so the target's
  // content is read.
  auto linked = folder.open("link.nc");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->read_all(), "G0 X2\n");
  EXPECT_EQ(WatchFolder().open("a.nc").error().text(), "No watch folder configured on the server");
}

TEST_F(WatchFolders, ListingIsSortedByBytesSkipsHiddenBrokenAndOutsideEntries) {
  // Byte order puts "Z.nc" (0x5A) before "a.nc" (0x61), and directories are mixed in by name. Left
  // out are .DS_Store as hidden, broken.nc for its missing target, and out.nc and up because they
  // lead outside.
  EXPECT_EQ(names(""), (std::vector<std::string>{"Z.nc", "a.nc", "b.nc", "link.nc", "other", "sub"}));
  EXPECT_EQ(names("sub/../other"), std::vector<std::string>{"o.nc"});
  auto listing = WatchFolder(root_).files("sub/");
  // The path is echoed as the caller wrote it, trailing slash included, not in its normalized
  // form.
  EXPECT_EQ(listing["path"], "sub/");
  EXPECT_EQ(listing["configured"], true);
  ASSERT_EQ(listing["files"].size(), 1u);
  const auto& e = listing["files"][0];
  EXPECT_EQ(e["size"], 6u);
  EXPECT_EQ(e["type"], "f");
  EXPECT_TRUE(e["mtime"].is_string() && e["mtime"].get<std::string>().ends_with("Z"));
  auto all = WatchFolder(root_).files("");
  // The indexes here and below rely on the order checked above: 2 is b.nc, 3 is link.nc, 4 is
  // other.
  EXPECT_EQ(all["files"][3]["type"], "f");  // the link to a.nc: its target's type and size
  EXPECT_EQ(all["files"][3]["size"], 6u);
  EXPECT_EQ(all["files"][4]["type"], "d");
  // A file from before 1970 has no times.
  ::timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b.nc").c_str(), times, 0), 0);
  // auto copies the entry, so it outlives the temporary listing it is taken from.
  auto old = WatchFolder(root_).files("")["files"][2];
  EXPECT_TRUE(old["mtime"].is_null());
  EXPECT_TRUE(old["atime"].is_null());
  // Without a folder the reply keeps its shape, with an empty list, so a client can read it the
  // same way.
  EXPECT_EQ(::json::to_compact(WatchFolder().files("x")), R"({"configured":false,"files":[],"path":"x"})");
}

TEST_F(WatchFolders, ResolvePrefersTheOptionThenTheConfigurationThenTheDefault) {
  const Value config{{"watchDirectory", (root_ / "sub").string()}};
  // Both candidates are existing directories here, so the result shows precedence and not a
  // fallback.
  EXPECT_EQ(WatchFolder::resolve(root_.string(), &config, base_).folder(), root_);
  EXPECT_EQ(WatchFolder::resolve(std::nullopt, &config, base_).folder(), root_ / "sub");
  // A missing folder serves nothing and the default is not made for it.
  EXPECT_FALSE(WatchFolder::resolve((base_ / "nope").string(), nullptr, base_).configured());
  // An empty option still counts as given: it serves nothing and does not fall through to the
  // default.
  EXPECT_FALSE(WatchFolder::resolve(std::string(), nullptr, base_).configured());
  // This must come before the default case below, which creates the directory.
  EXPECT_FALSE(fs::exists(base_ / "Vantrel"));
  EXPECT_FALSE(WatchFolder::resolve((root_ / "a.nc").string(), nullptr, base_).configured());
  // Unlike an empty option, an empty configuration value counts as unset, so the default is
  // created and used.
  const Value empty{{"watchDirectory", ""}};
  EXPECT_EQ(WatchFolder::resolve(std::nullopt, &empty, base_).folder(), base_ / "Vantrel");
  EXPECT_TRUE(fs::is_directory(base_ / "Vantrel"));
}

TEST_F(WatchFolders, RoutesTakeTheFieldFromTheBodyOrTheQuery) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  http::Stores stores = routes_stores();
  auto request = [](std::string query, std::string body) {
    ::http::Request r;
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
  };
  // This reply is the reference for the next two: the field in a JSON body gives the same result,
  // and an empty field in the body leaves the query's value in force.
  const auto by_query = http::watch_files(stores, request("path=sub", ""));
  EXPECT_EQ(http::watch_files(stores, request("", R"({"path":"sub"})")).body, by_query.body);
  EXPECT_EQ(http::watch_files(stores, request("path=sub", R"({"path":""})")).body, by_query.body);
  // Guards the comparisons above, which would also hold if all the replies were equally empty.
  EXPECT_NE(by_query.body.find("inner.nc"), std::string::npos);
  // A field given twice in the query is refused, not settled by taking one of the two.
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
    // drain covers both kinds of reply, so file contents and JSON errors are compared in the same
    // way.
    EXPECT_EQ(drain(*runtime, r).bytes, c.reply) << c.query << c.body;
  }
  EXPECT_EQ(http::watch_status(stores).body, R"({"configured":true})");
  stores.watch = WatchFolder();
  EXPECT_EQ(http::watch_status(stores).body, R"({"configured":false})");
  EXPECT_EQ(http::watch_file(stores, request("file=a.nc", "")).body,
            R"({"msg":"No watch folder configured on the server"})");
  if (::geteuid() != 0) {  // the owner's permissions do not hold for root
    stores.watch = WatchFolder(root_);
    ::chmod((root_ / "b.nc").c_str(), 0);
    // The file exists but cannot be opened, which is reported as 500 and kept apart from the 404
    // of a missing one.
    auto r = http::watch_file(stores, request("file=b.nc", ""));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"msg":"Failed reading file"})");
  }
}

TEST_F(WatchFolders, AFileIsSentAsItIsReadUpToTheSizeItHadWhenOpened) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  http::Stores stores = routes_stores();
  ::http::Request ask;
  ask.query = "file=big.nc";
  // The extra 17 bytes make the last piece a partial one, so a mistake at the end of the file
  // would show.
  const std::size_t size = 3 * ::http::kBodyChunk + 17;
  const std::string content = pattern(size);

  // Whole, in more than one piece, with the length announced.
  write(root_ / "big.nc", content);
  // The route opens the file and fixes the length during this call, while the content is read
  // later, in drain. The cases below change the file between those two steps.
  auto whole = http::watch_file(stores, ask);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Type").value_or("(none)"), "application/octet-stream");
  EXPECT_EQ(whole.length, std::optional<std::uint64_t>(size));
  auto got = drain(*runtime, whole);
  // The message is evaluated only when the expectation fails, so the optional is dereferenced only
  // when it holds a text.
  EXPECT_FALSE(got.failure) << *got.failure;
  EXPECT_EQ(got.bytes, content);

  // A file that grows after the open is sent as it was: the announced length.
  auto grown = http::watch_file(stores, ask);
  std::ofstream(root_ / "big.nc", std::ios::binary | std::ios::app) << "G0 X9\n";
  got = drain(*runtime, grown);
  EXPECT_FALSE(got.failure) << *got.failure;
  EXPECT_EQ(got.bytes, content);

  // One that gets shorter cuts the reply off after what is left of it.
  write(root_ / "big.nc", content);
  auto shrunk = http::watch_file(stores, ask);
  // One full chunk and 5 bytes remain of the announced 3 chunks and 17 bytes. These must still
  // arrive before the failure.
  ASSERT_EQ(::truncate((root_ / "big.nc").c_str(), static_cast<off_t>(::http::kBodyChunk + 5)), 0);
  got = drain(*runtime, shrunk);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(*got.failure, "the file got shorter while it was sent");
  EXPECT_EQ(got.bytes, content.substr(0, ::http::kBodyChunk + 5));

  // A file removed after the open is still sent whole from the open file.
  write(root_ / "big.nc", content);
  auto removed = http::watch_file(stores, ask);
  // Removal takes away only the name; the data stays readable through the open descriptor. A new
  // request, as at the end of the test, no longer finds the file.
  fs::remove(root_ / "big.nc");
  got = drain(*runtime, removed);
  EXPECT_FALSE(got.failure) << *got.failure;
  EXPECT_EQ(got.bytes, content);
  EXPECT_EQ(http::watch_file(stores, ask).body, R"({"msg":"File not found"})");
}

// The route over the real listener, both HTTP versions: the client gets the
// file's bytes and length, and a shorter file than announced ends the reply
// as a failed transfer, never as a complete one.
class WatchRoute : public native::http::testing::Routes {};

TEST_P(WatchRoute, ServesAFileLargerThanOnePieceByteForByte) {
  const std::string content = pattern(5 * ::http::kBodyChunk + 1234);
  const fs::path folder = dir_ / "watched";
  ::native::watch::write(folder / "sub" / "big.nc", content);
  watch_ = WatchFolder(folder);
  serve(nullptr, {});
  auto head_file = dir_ / "head.txt";
  // The curl option -D saves the reply's headers to a file, keeping them apart from the body that
  // is compared byte for byte.
  auto r = ask("/api/watch/file?file=sub/big.nc", "-D " + head_file.string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both contents in full.
  EXPECT_TRUE(r.out == content);
  EXPECT_EQ(native::http::testing::header_in(head_file, "content-length"), std::to_string(content.size()));
  EXPECT_EQ(native::http::testing::header_in(head_file, "content-type"), "application/octet-stream");
  auto posted = ask("/api/watch/file", "-X POST -H 'Content-Type: application/json' --data '{\"file\":\"sub/big.nc\"}'");
  EXPECT_EQ(posted.exit_code, 0);
  EXPECT_TRUE(posted.out == content);
  // The -w option appends the status code to the body, so one comparison checks both.
  EXPECT_EQ(ask("/api/watch/file?file=sub/none.nc", "-w ' %{http_code}'").out, R"({"msg":"File not found"} 404)");
  EXPECT_EQ(ask("/api/watch/file?file=sub/big.nc", "-w ' %{http_code}'", false).out, "Unauthorized 401");
}

// Bool() runs the test twice, with false and with true, once for each HTTP version.
INSTANTIATE_TEST_SUITE_P(Versions, WatchRoute, ::testing::Bool(), native::http::testing::version_name);

}  // namespace
}  // namespace native::watch
