#include "server/update/handover.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/whole_file.hpp"

namespace handover_test {

namespace fs = std::filesystem;
namespace ho = update::handover;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with its contents when the object goes. Declare it before
// whatever uses paths inside it.
struct Scratch {
  fs::path dir;
  Scratch() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char tmpl[] = "/tmp/handover-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a read
  // straight afterwards sees the whole text.
  std::ofstream(p) << text;
}
// An unreadable file gives a marker text instead of an error, so a comparison fails with a
// readable message and the test goes on to its other checks.
std::string get(const fs::path& p) {
  auto t = support::read_whole_file(p);
  return t ? *t : std::string("<missing>");
}

// Fills both optional parts, the bundle and the log file, so that the exact text comparison covers
// them too. Tests that need less take this plan and empty members of it.
ho::Plan full_plan() {
  ho::Plan p;
  p.from_version = "0.6.0";
  p.to_version = "0.7.0";
  p.expected_core_version = "0.7.0";
  // The targets are relative, so the system resolves them from the link's own folder:
  // `versions/0.7.0` here means /opt/v/versions/0.7.0.
  p.switch_.links = {{"/opt/v/current", "versions/0.6.0", "versions/0.7.0"}};
  p.switch_.bundle = ho::BundleSwap{"/Applications/Vantrel Server.app", "/d/update/staging/0.7.0/unpacked/V.app",
                                    "/d/update/previous/Vantrel Server.app"};
  p.strategy = ho::strategy::MacApp{"/Applications/Vantrel Server.app", {"--port", "8443"}};
  p.pid = 4242;
  p.health_port = 8443;
  p.settings_file = "/d/vantrel-update.json";
  p.log_file = "/d/update/update-apply.log";
  p.timings = {60s, 60s, 60s, 1s};
  return p;
}

TEST(HandoverPlan, WritesTheFileFormAndReadsItBack) {
  Scratch s;
  const auto plan = full_plan();
  // The `update` folder does not exist yet; `write` has to make it.
  const fs::path file = s.dir / "update" / "plan.json";
  ASSERT_TRUE(plan.write(file));
  // The whole text is compared, so member order, indentation and the absence of a final newline
  // are part of the file format. Durations are written as milliseconds: 60s becomes 60000.
  EXPECT_EQ(get(file), R"({
  "from_version": "0.6.0",
  "to_version": "0.7.0",
  "expected_core_version": "0.7.0",
  "switch": {
    "links": [
      {
        "link": "/opt/v/current",
        "from": "versions/0.6.0",
        "to": "versions/0.7.0"
      }
    ],
    "bundle": {
      "installed": "/Applications/Vantrel Server.app",
      "staged": "/d/update/staging/0.7.0/unpacked/V.app",
      "previous": "/d/update/previous/Vantrel Server.app"
    }
  },
  "strategy": {
    "kind": "mac-app",
    "bundle": "/Applications/Vantrel Server.app",
    "args": [
      "--port",
      "8443"
    ]
  },
  "pid": 4242,
  "health_port": 8443,
  "settings_file": "/d/vantrel-update.json",
  "log_file": "/d/update/update-apply.log",
  "timings": {
    "stop_within": 60000,
    "healthy_within": 60000,
    "stable_for": 60000,
    "poll_every": 1000
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ho::Plan::read(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, plan);
}

TEST(HandoverPlan, LeavesOutWhatIsEmptyAndRoundsToMilliseconds) {
  auto plan = full_plan();
  plan.switch_ = {};
  plan.log_file.reset();
  plan.strategy = ho::strategy::MacApp{"/A/V.app", {}};
  // One nanosecond short of 2 ms: the expected 1 shows that the fraction is cut off, not rounded
  // to the nearest.
  plan.timings.poll_every = std::chrono::nanoseconds(1'999'999);
  auto text = plan.to_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"switch\": {},"), std::string::npos) << *text;
  EXPECT_EQ(text->find("log_file"), std::string::npos);
  EXPECT_EQ(text->find("args"), std::string::npos);
  // The newline in the pattern pins the entire number; without it 10 or 1.9 would match as well.
  EXPECT_NE(text->find("\"poll_every\": 1\n"), std::string::npos);
  auto back = ho::Plan::from_text(*text);
  ASSERT_TRUE(back);
  // The fraction is lost in the text, so the expected plan has to lose it too before the two can
  // be equal.
  plan.timings.poll_every = 1ms;
  EXPECT_EQ(*back, plan);
  EXPECT_TRUE(std::get<ho::strategy::MacApp>(back->strategy).args.empty());
  // Each kind round-trips.
  for (const ho::Strategy& st : {ho::Strategy(ho::strategy::Systemd{"vantrel.service"}),
                                 ho::Strategy(ho::strategy::Launchd{"app.vantrel.server"}),
                                 ho::Strategy(ho::strategy::WindowsTask{"\\Vantrel\\Update"})}) {
    plan.strategy = st;
    auto t = plan.to_text();
    ASSERT_TRUE(t);
    auto b = ho::Plan::from_text(*t);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->strategy, st);
  }
  // A path that is not UTF-8 cannot be written, and nothing is.
  Scratch s;
  // The byte 0xff occurs in no valid UTF-8 text. The escape ends at the dot, which is not a hex
  // digit.
  plan.settings_file = "/d/\xff.json";
  EXPECT_FALSE(plan.write(s.dir / "plan.json"));
  EXPECT_FALSE(fs::exists(s.dir / "plan.json"));
}

// A plan text that lacks just one required member, `pid`. `extra` goes in before the closing
// brace, so it must bring its own leading comma. The strategy puts `label` ahead of `kind`, which
// makes the reader cope with a kind it learns last.
std::string minimal(std::string_view extra) {
  return std::string(R"({"from_version":"0.6.0","to_version":"0.7.0","expected_core_version":"0.7.0",)"
                     R"("switch":{"bundle":null},"strategy":{"label":"x","kind":"launchd"},"health_port":8000,)"
                     R"("settings_file":"/s.json")") +
         std::string(extra) + "}";
}

TEST(HandoverPlan, ReadingDefaultsAndRefusals) {
  // A null log file counts as absent, the unknown member `other` is skipped, and absent timings
  // give the defaults.
  auto p = ho::Plan::from_text(minimal(R"(,"pid":1,"log_file":null,"other":[1,2])"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->timings, (ho::ApplyTimings{60s, 60s, 60s, 1s}));
  EXPECT_FALSE(p->log_file);
  EXPECT_FALSE(p->switch_.bundle);
  EXPECT_TRUE(p->switch_.links.empty());
  EXPECT_EQ(p->strategy, ho::Strategy(ho::strategy::Launchd{"x"}));

  struct Case {
    std::string text;
    std::string error_starts;
  };
  // The first error in reading order wins. A second `health_port` is refused as a duplicate
  // although 65536 is also out of range, and `upstart` is reported before the later port 70000.
  // The link without `to` is reported before the missing versions, since its object closes first.
  // 4294967296 is one above the largest 32-bit value. Timings that are present must be complete:
  // defaults do not fill single gaps. In the last case `extra` closes the object itself, leaving `
  // x}` behind it.
  const Case cases[] = {
      {minimal(""), "missing field `pid` at line 1 column "},
      {minimal(R"(,"pid":1,"timings":{"stop_within":1,"healthy_within":1,"stable_for":1})"),
       "missing field `poll_every`"},
      {minimal(R"(,"pid":1,"pid":2)"), "duplicate field `pid`"},
      {minimal(R"(,"pid":4294967296)"), "invalid value: integer `4294967296`"},
      {minimal(R"(,"pid":1,"health_port":65536)"), "duplicate field `health_port`"},
      {R"({"from_version":"a","to_version":"b","expected_core_version":"b","switch":{},)"
       R"("strategy":{"kind":"upstart"},"pid":1,"health_port":70000,"settings_file":"/s"})",
       "unknown variant `upstart`, expected one of `systemd`, `launchd`, `mac-app`, `windows-task`"},
      {R"({"from_version":"a","to_version":"b","expected_core_version":"b","switch":{},)"
       R"("strategy":{"kind":"launchd"},"pid":1,"health_port":1,"settings_file":"/s"})",
       "missing field `label`"},
      {R"({"from_version":"a","to_version":"b","expected_core_version":"b","switch":{},)"
       R"("strategy":{"kind":"launchd","label":"l"},"pid":1,"health_port":70000,"settings_file":"/s"})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"switch":{"links":[{"link":"l","from":"f"}]}})", "missing field `to`"},
      {minimal(R"(,"pid":1} x)"), "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = ho::Plan::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error_starts)) << r.error().message();
    // The position follows the message, so the prefix check alone would not notice its loss.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
  Scratch s;
  EXPECT_FALSE(ho::Plan::read(s.dir / "missing.json"));
}

// A small installation in a scratch folder, with a bundle and a version link both ready to be
// switched. The contents `old` and `new` tell the bundles apart wherever they are moved. The
// folder for the previous bundle is not made here, so `forward` must manage without it.
struct Bundles {
  Scratch s;
  ho::Switch sw;
  Bundles() {
    sw.bundle = ho::BundleSwap{s.dir / "Applications/V.app", s.dir / "staging/V.app", s.dir / "update/previous/V.app"};
    put(sw.bundle->installed / "Contents/MacOS/vantrel-core", "old");
    put(sw.bundle->staged / "Contents/MacOS/vantrel-core", "new");
    fs::create_directories(s.dir / "versions/0.6.0");
    fs::create_directories(s.dir / "versions/0.7.0");
    fs::create_symlink("versions/0.6.0", s.dir / "current");
    sw.links = {{s.dir / "current", "versions/0.6.0", "versions/0.7.0"}};
  }
  std::string installed() const { return get(sw.bundle->installed / "Contents/MacOS/vantrel-core"); }
  std::string staged() const { return get(sw.bundle->staged / "Contents/MacOS/vantrel-core"); }
  std::string previous() const { return get(sw.bundle->previous / "Contents/MacOS/vantrel-core"); }
  // Reads the text stored in the link without following it, so the result compares directly with
  // `from` and `to`.
  std::string current() const { return fs::read_symlink(s.dir / "current").string(); }
};

TEST(HandoverSwitch, ForwardThenBackward) {
  Bundles b;
  // A rename cannot replace a folder that has something in it, so this would block the first move
  // if `forward` did not clear the place.
  put(b.sw.bundle->previous / "left-over", "x");  // from an earlier update
  ASSERT_TRUE(b.sw.forward());
  EXPECT_EQ(b.installed(), "new");
  EXPECT_EQ(b.previous(), "old");
  EXPECT_FALSE(fs::exists(b.sw.bundle->previous / "left-over"));
  EXPECT_FALSE(fs::exists(b.sw.bundle->staged));
  EXPECT_EQ(b.current(), "versions/0.7.0");
  ASSERT_TRUE(b.sw.backward());
  EXPECT_EQ(b.installed(), "old");
  // The new bundle goes back to staging instead of being deleted, which restores the layout the
  // test began with.
  EXPECT_EQ(b.staged(), "new");
  EXPECT_FALSE(fs::exists(b.sw.bundle->previous));
  EXPECT_EQ(b.current(), "versions/0.6.0");
}

TEST(HandoverSwitch, AForwardThatFailsHalfWayIsUndone) {
  Bundles b;
  fs::remove_all(b.sw.bundle->staged);  // the second move has nothing to move
  EXPECT_FALSE(b.sw.forward());
  // The first move was done and the second failed, so at this point no bundle is installed;
  // `forward` does not undo its own work, and the caller has to run `backward`.
  EXPECT_FALSE(fs::exists(b.sw.bundle->installed));
  EXPECT_EQ(b.current(), "versions/0.6.0");  // links come after the bundle
  ASSERT_TRUE(b.sw.backward());
  EXPECT_EQ(b.installed(), "old");
  // Backward with nothing moved leaves the bundle alone.
  Bundles c;
  // No previous bundle exists here, so `backward` must not take the installed one for the new
  // version and move it away.
  ASSERT_TRUE(c.sw.backward());
  EXPECT_EQ(c.installed(), "old");
  EXPECT_EQ(c.staged(), "new");
}

TEST(HandoverSwitch, ABrokenLinkStillLetsTheRestGoBack) {
  Bundles b;
  ASSERT_TRUE(b.sw.forward());
  // A second link whose folder is gone cannot be switched back.
  b.sw.links.insert(b.sw.links.begin(), ho::LinkSwitch{b.s.dir / "gone/current", "a", "b"});
  // Links go back in reverse order, so `current` is restored first, then the broken link fails,
  // and the bundle comes last. The old bundle being back is therefore what proves that a failure
  // does not stop the later steps.
  auto r = b.sw.backward();
  ASSERT_FALSE(r);
  EXPECT_EQ(b.current(), "versions/0.6.0");
  EXPECT_EQ(b.installed(), "old");
}

TEST(HandoverSwitch, CopyTreeKeepsModesAndLinks) {
  Scratch s;
  put(s.dir / "src/Contents/MacOS/vantrel-core", "program");
  // A newly written file has no execute bits, so the mode found on the copy must have come from
  // the source.
  fs::permissions(s.dir / "src/Contents/MacOS/vantrel-core", fs::perms(0755));
  fs::create_symlink("MacOS/vantrel-core", s.dir / "src/Contents/link");
  ASSERT_TRUE(ho::copy_tree(s.dir / "src", s.dir / "dst"));
  EXPECT_EQ(get(s.dir / "dst/Contents/MacOS/vantrel-core"), "program");
  EXPECT_EQ(fs::status(s.dir / "dst/Contents/MacOS/vantrel-core").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(s.dir / "dst/Contents/link"), "MacOS/vantrel-core");
  EXPECT_FALSE(ho::copy_tree(s.dir / "src", s.dir / "dst"));  // the destination must not exist
}

// A rename fails between file systems, which forces the copying path; the test is skipped where no
// second file system can be had.
TEST(HandoverSwitch, MovesAcrossFileSystemsThroughAPartialCopy) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  Scratch s;
  char tmpl[] = "/dev/shm/handover-test-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "/dev/shm is not writable";
  const fs::path other = tmpl;
  struct stat a {}, b {};
  ::stat(s.dir.c_str(), &a);
  ::stat(other.c_str(), &b);
  // Equal device numbers mean a plain rename would work and the copy would go untested. The folder
  // is removed by hand because no `Scratch` owns it.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  put(s.dir / "V.app/Contents/Info.plist", "info");
  // Stands for what an interrupted copy leaves behind; it must neither block the new copy nor end
  // up in the result.
  put(other / "V.app.partial/stale", "x");
  ASSERT_TRUE(ho::move_or_copy(s.dir / "V.app", other / "V.app"));
  EXPECT_EQ(get(other / "V.app/Contents/Info.plist"), "info");
  EXPECT_FALSE(fs::exists(other / "V.app.partial"));
  EXPECT_FALSE(fs::exists(s.dir / "V.app"));
  fs::remove_all(other);
}

TEST(HandoverHelper, CopiesTheProgramUnderItsName) {
  Scratch s;
  put(s.dir / "bin/vantrel-app", "program");
  auto copy = ho::prepare_helper(s.dir / "bin/vantrel-app", s.dir / "update/helper");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, s.dir / "update/helper/vantrel-app");
  EXPECT_EQ(get(*copy), "program");
  // The source was written without execute bits, so the helper's mode is set by `prepare_helper`
  // and not taken over from the program.
  EXPECT_EQ(fs::status(*copy).permissions(), fs::perms(0755));
  // The first two have an empty file name. The third has `..`, which is not empty but would lead
  // out of the helper folder, so it needs refusing as well.
  for (const char* nameless : {"", "/", "bin/.."}) {
    auto r = ho::prepare_helper(nameless, s.dir / "update/helper");
    ASSERT_FALSE(r) << nameless;
    EXPECT_EQ(r.error().message(), "the program has no name");
  }
}

TEST(HandoverVerdict, RoundTripBesideThePlan) {
  Scratch s;
  const auto where = ho::verdict_path(s.dir / "update/plan.json");
  EXPECT_EQ(where, s.dir / "update/apply-result.json");
  // The second verdict is written over the first, so this also covers replacing an existing file.
  // The `update` folder is not made beforehand; `write_verdict` has to do it.
  for (const ho::Verdict& v : {ho::Verdict{ho::Verdict::End::up, "0.6.0", "0.7.0", "", "2026-01-01T00:00:00.000Z"},
                               ho::Verdict{ho::Verdict::End::rolled_back, "0.6.0", "0.7.0",
                                           "0.7.0 did not answer within 60s", "2026-01-01T00:00:00.000Z"}}) {
    ASSERT_TRUE(ho::write_verdict(where, v));
    auto back = ho::read_verdict(where);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
  }
}


// The run lock is held exactly as long as its holder lives: released when it
// goes, and by the system when its process is killed outright.
TEST(HandoverRunLock, HeldWhileItsHolderLives) {
  Scratch s;
  const auto lock = ho::run_lock_path(s.dir / "update" / ho::kPlanFile);
  EXPECT_EQ(lock, s.dir / "update" / "update-apply.lock");
  fs::create_directories(lock.parent_path());
  EXPECT_FALSE(ho::run_lock_held(lock)) << "no run ever took it";
  {
    auto mine = ho::RunLock::take(lock);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_TRUE(ho::run_lock_held(lock));
    // Refused even within one process. Classic fcntl record locks belong to the process and would
    // let this second take succeed.
    auto second = ho::RunLock::take(lock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another update helper holds " + lock.string());
  }
  // The lock must be free again before the fork below, since the child takes it for itself.
  EXPECT_FALSE(ho::run_lock_held(lock));

  // The child reports through this pipe once it has tried the lock, so the parent does not look
  // too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = ho::RunLock::take(lock);
    const char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // The child must not return into the test runner, and it keeps `held` alive until it is
    // killed. The loop is there because `pause` returns after a handled signal.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that dies
  // early gives end of file here instead of an endless wait.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(ho::run_lock_held(lock));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL lets no destructor run, so the release comes from the system closing the descriptors.
  // Waiting for the child first makes sure that has happened.
  EXPECT_FALSE(ho::run_lock_held(lock));
}

}  // namespace handover_test
