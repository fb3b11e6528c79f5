/*
 * Exercises the macOS update code from its text parsers up to starting and stopping processes. The
 * parser tests feed fixed strings in the format of each tool, while the staging tests build small
 * app archives, seal them and run them through the full unpack and check. The process tests start
 * a fake app or helper in a scratch folder and poll until its effects show, because those
 * processes run on their own. Tests that change PATH or HOME put them back before the assertions
 * on the result, so a failed assertion there does not leak the change into later tests.
 */
#include "server/update/platform_macos.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/update/platform_unix.hpp"
#include "support/whole_file.hpp"

namespace platform_macos_test {

namespace fs = std::filesystem;
namespace pm = update::platform_macos;
namespace ho = update::handover;
using namespace std::chrono_literals;

// A fresh folder per test, removed with its contents when the test leaves its scope, also after a
// failed ASSERT. Removal errors are swallowed because a destructor must not throw.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes the unique name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/macos-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Creates the parent folders, replaces earlier content and then sets the mode. Scripts need 0755
// passed in, because writing again with the default takes the execute bit away.
void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

TEST(MacStrategy, LaunchdOnlyForTheAgentsLabel) {
  Scratch s;
  const fs::path exe = s.dir / "Applications/Vantrel Server.app/Contents/MacOS/vantrel-core";
  // The file's content does not matter; writing it creates the folders, which must exist for the
  // write check on the bundle and its parent to pass.
  put(exe, "x");
  const fs::path bundle = s.dir / "Applications/Vantrel Server.app";
  auto agent = pm::choose_strategy(exe, std::string(pm::kServiceLabel), {"run"});
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(*agent, ho::Strategy(ho::strategy::Launchd{std::string(pm::kServiceLabel)}));
  // No service name and a foreign one must lead to the same app strategy.
  for (const std::optional<std::string>& other : {std::optional<std::string>(), std::optional<std::string>("x.y")}) {
    // The first two arguments start with "-psn_" and are dropped. "-psn" lacks the underscore and
    // "-p" is shorter still, so both are kept, in their order.
    auto app = pm::choose_strategy(exe, other, {"-psn_0_12345", "-psn_x", "-psn", "-p", "--port", "9"});
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(*app, ho::Strategy(ho::strategy::MacApp{bundle, {"-psn", "-p", "--port", "9"}}));
  }
  // This path does not exist, which is fine: the search for a bundle fails before the disk is
  // asked about permissions.
  auto outside = pm::choose_strategy(s.dir / "bin/vantrel-core", std::nullopt, {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "not run from the app");
  // The explicit length of 38 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "/A".
  auto nul = pm::choose_strategy(fs::path(std::string("/A\0B/V.app/Contents/MacOS/vantrel-core", 38)), std::nullopt, {});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("needs-admin: ")) << nul.error();
  // Root passes the write check whatever the mode bits say, so the locked folder proves something
  // only for an ordinary user.
  if (::geteuid() != 0) {
    fs::permissions(s.dir / "Applications", fs::perms(0555));
    // The agent's own label is passed here, which shows that the write check comes before the
    // choice of launchd.
    auto locked = pm::choose_strategy(exe, std::string(pm::kServiceLabel), {});
    // Made writable again before the assertions, since a failing ASSERT returns at once and the
    // scratch folder could not be emptied while locked.
    fs::permissions(s.dir / "Applications", fs::perms(0755));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "needs-admin: " + bundle.string() +
                                  " cannot be replaced by this user; install the new version from the dmg");
  }
  // The running test program is in no bundle.
  auto self = update::system::MacOs().strategy();
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "not run from the app");
}

TEST(MacStrategy, OpenArguments) {
  using V = std::vector<std::string>;
  // Without arguments "--args" must be absent too, not left dangling at the end.
  EXPECT_EQ(pm::open_args("/A/V.app", {}), (V{"-n", "-a", "/A/V.app"}));
  EXPECT_EQ(pm::open_args("/A/V.app", {"-p", "1"}), (V{"-n", "-a", "/A/V.app", "--args", "-p", "1"}));
}

TEST(MacTexts, CodesignPlistAndLaunchctlOutput) {
  // Mixes line endings, puts blanks around the team and repeats Identifier at the end, so the
  // checks below cover trimming and the rule that the first match wins.
  const std::string details =
      "Executable=/x/V.app/Contents/MacOS/vantrel-app\r\nIdentifier=" + std::string(pm::kBundleId) +
      "\r\nTeamIdentifier= " + std::string(pm::kTeamId) + " \nIdentifier=other\n";
  EXPECT_EQ(pm::codesign_field(details, "Identifier"), std::string(pm::kBundleId));
  EXPECT_EQ(pm::codesign_field(details, "TeamIdentifier"), std::string(pm::kTeamId));
  EXPECT_EQ(pm::codesign_field(details, "Team"), std::nullopt);
  EXPECT_TRUE(pm::check_signature(details, pm::kTeamId));
  // The text lacks the team and has a wrong identifier; the message names the team because that is
  // checked first.
  EXPECT_EQ(pm::check_signature("Identifier=x\n", "ABCDE12345").error(),
            "the app is not signed by team ABCDE12345 (none)");
  EXPECT_EQ(pm::check_signature("TeamIdentifier=OTHER\n", "ABCDE12345").error(),
            "the app is not signed by team ABCDE12345 (OTHER)");
  EXPECT_EQ(pm::check_signature("TeamIdentifier=ABCDE12345\n", "ABCDE12345").error(),
            "the app's signature is for nothing, not " + std::string(pm::kBundleId));

  // Has a line break between key and value and blanks inside the string element, both of which the
  // lookup must skip.
  const std::string info = "<dict>\n<key>CFBundleIdentifier</key>\n  <string> " + std::string(pm::kBundleId) +
                           " </string>\n<key>CFBundleShortVersionString</key><string>0.7.0</string></dict>";
  EXPECT_TRUE(pm::check_info(info, "0.7.0"));
  EXPECT_EQ(pm::check_info(info, "0.7.1").error(), "the app is version 0.7.0, the manifest lists 0.7.1");
  EXPECT_EQ(pm::check_info("<key>CFBundleIdentifier</key><string>" + std::string(pm::kBundleId) + "</string>", "1")
                .error(),
            "the app is version ?, the manifest lists 1");
  // An integer after the key is no string value, so the identifier counts as missing and is shown
  // as "unnamed".
  EXPECT_EQ(pm::check_info("<key>CFBundleIdentifier</key><integer>1</integer>", "1").error(),
            "the app is unnamed, not " + std::string(pm::kBundleId));
  EXPECT_EQ(pm::plist_string("<key>A</key><string>a&amp;b</string>", "A"), "a&amp;b");
  Scratch s;
  // No app was created here, so the read fails and the error must begin with the path of the
  // property list.
  auto none = pm::check_bundle_version(s.dir / "V.app", "1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with((s.dir / "V.app/Contents/Info.plist").string() + ": ")) << none.error();

  // Both pid lines are valid, so 812 shows that the first one wins and that a plus sign is
  // accepted.
  EXPECT_EQ(pm::launchd_pid("gui/501/x = {\n\tstate = running\n\tpid = +812\n\tpid = 9\n}"), 812);
  // Here the first pid line is not a number, and the search has to go on to 77 instead of giving
  // up.
  EXPECT_EQ(pm::launchd_pid("\tpid = abc\n\tpid = 77 \n"), 77);
  EXPECT_EQ(pm::launchd_pid("state = not running\n"), std::nullopt);
}

TEST(MacTexts, OnlyThisUsersCopiesOfTheAppAreFound) {
  // Six cases in order: indented pid, command with arguments, another user's process, a longer
  // program name, a pid that is not a number, and a shell that has the path as its argument. For
  // user 501 just the first two count.
  const std::string ps = "  101 501 /A/V.app/Contents/MacOS/vantrel-app\n"
                         "102 501 /A/V.app/Contents/MacOS/vantrel-app --port 9\n"
                         "103 0 /A/V.app/Contents/MacOS/vantrel-app\n"
                         "104 501 /A/V.app/Contents/MacOS/vantrel-app2\n"
                         "x 501 /A/V.app/Contents/MacOS/vantrel-app\n"
                         "105 501 /bin/sh /A/V.app/Contents/MacOS/vantrel-app\n";
  EXPECT_EQ(pm::pids_running(ps, "/A/V.app/Contents/MacOS/vantrel-app", 501), (std::vector<pid_t>{101, 102}));
  // The same text seen as user 0 gives only 103, so the filter follows the uid passed in and does
  // not single out one user.
  EXPECT_EQ(pm::pids_running(ps, "/A/V.app/Contents/MacOS/vantrel-app", 0), (std::vector<pid_t>{103}));
}

// An app archive as the vendor ships it, sealed for the stand-in codesign.
fs::path make_archive(const fs::path& dir, const std::string& team, int apps = 1) {
  const fs::path src = dir / "src";
  // The first app has the product's name; a second one is there for the test of archives holding
  // more than one.
  for (int i = 0; i < apps; ++i) {
    const fs::path app = src / (i == 0 ? "Vantrel Server.app" : "Other.app");
    put(app / "Contents/Info.plist", "<key>CFBundleIdentifier</key><string>" + std::string(pm::kBundleId) + "</string>");
    put(app / "Contents/MacOS/vantrel-app", "#!/bin/sh\n", fs::perms(0755));
  }
  const fs::path zip = dir / "app.zip";
  // Hashes the files of an app before the seal's folder is created, so the seal does not list
  // itself. The zip is written last, with paths relative to the source folder, which puts the apps
  // at its top level where single_app looks. Each entry also carries the file's mode, including
  // the execute bit.
  const std::string script = R"(
import hashlib, json, os, sys, zipfile
src, team, out = sys.argv[1], sys.argv[2], sys.argv[3]
for app in os.listdir(src):
    root = os.path.join(src, app)
    files = {}
    for d, _, names in os.walk(root):
        for n in names:
            full = os.path.join(d, n)
            files[os.path.relpath(full, root)] = hashlib.sha256(open(full, 'rb').read()).hexdigest()
    os.makedirs(os.path.join(root, 'Contents', '_CodeSignature'))
    json.dump({'identifier': ')" + std::string(pm::kBundleId) + R"(', 'team': team, 'files': files},
              open(os.path.join(root, 'Contents', '_CodeSignature', 'seal.json'), 'w'))
with zipfile.ZipFile(out, 'w') as z:
    for d, _, names in os.walk(src):
        for n in names:
            full = os.path.join(d, n)
            z.write(full, os.path.relpath(full, src))
)";
  // With "-c", Python's argv[0] is "-c" itself, so the source folder, team and output path arrive
  // as argv[1] to argv[3].
  auto made = update::platform_unix::run_program("/usr/bin/python3", "python3",
                                                 {"-c", script, src.string(), team, zip.string()}, 60s);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this one returns
  // a path.
  EXPECT_TRUE(made) << made.error();
  return zip;
}

TEST(MacStage, AVerifiedAppIsKept) {
  Scratch s;
  const auto zip = make_archive(s.dir, std::string(pm::kTeamId));
  // A leftover from an earlier staging must be gone afterwards; otherwise old files could end up
  // mixed with the new app.
  put(s.dir / "staging/unpacked/stale", "x");
  auto app = update::system::MacOs().stage_app(zip, s.dir / "staging");
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*app, s.dir / "staging/unpacked/Vantrel Server.app");
  EXPECT_FALSE(fs::exists(s.dir / "staging/unpacked/stale"));
  // Without the execute bit the unpacked app could not be started, so the bit has to survive both
  // packing and unpacking.
  EXPECT_EQ(fs::status(*app / "Contents/MacOS/vantrel-app").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(MacStage, RefusalsLeaveNothingUnpacked) {
  Scratch s;
  // The seal itself is intact here, so the verification passes and the refusal comes from the team
  // comparison.
  const auto wrong_team = make_archive(s.dir / "a", "EVILTEAM00");
  auto r = update::system::stage(wrong_team, s.dir / "staging", pm::kTeamId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the downloaded app was refused: the app is not signed by team " + std::string(pm::kTeamId) +
                           " (EVILTEAM00)");
  EXPECT_FALSE(fs::exists(s.dir / "staging/unpacked"));

  // A file changed after sealing fails the deep verification.
  const auto good = make_archive(s.dir / "b", std::string(pm::kTeamId));
  auto staged = update::system::stage(good, s.dir / "staging", pm::kTeamId);
  ASSERT_TRUE(staged) << staged.error();
  // The content no longer matches the hash recorded in the seal, while team and identifier in the
  // seal stay right.
  put(*staged / "Contents/MacOS/vantrel-app", "#!/bin/sh\necho tampered\n");
  // Re-pack the tampered tree by hand: stage it again from a new zip.
  auto repacked = update::platform_unix::run_program(
      "/usr/bin/python3", "python3",
      {"-c",
       "import os,sys,zipfile\nsrc,out=sys.argv[1],sys.argv[2]\nwith zipfile.ZipFile(out,'w') as z:\n"
       " for d,_,ns in os.walk(src):\n  for n in ns:\n   f=os.path.join(d,n); z.write(f, os.path.relpath(f, src))\n",
       (s.dir / "staging/unpacked").string(), (s.dir / "tampered.zip").string()},
      60s);
  ASSERT_TRUE(repacked) << repacked.error();
  // The expected error starts with the verify command, which shows that the changed file was
  // caught there and not by the field check. A separate staging folder keeps the source of the
  // re-packed zip out of the way.
  auto tampered = update::system::stage(s.dir / "tampered.zip", s.dir / "staging2", pm::kTeamId);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("the downloaded app was refused: codesign --verify --deep --strict "))
      << tampered.error();
  EXPECT_FALSE(fs::exists(s.dir / "staging2/unpacked"));

  // Both apps are properly sealed; the count alone causes the refusal, so the message lacks the
  // "was refused" prefix of the signature checks.
  const auto two = make_archive(s.dir / "c", std::string(pm::kTeamId), 2);
  auto counted = update::system::stage(two, s.dir / "staging3", pm::kTeamId);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "the zip holds 2 apps, not one");

  auto broken = update::system::stage(s.dir / "missing.zip", s.dir / "staging4", pm::kTeamId);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("ditto -x -k ")) << broken.error();
}

TEST(MacStage, APlantedCodesignOnThePathIsNotRun) {
  Scratch s;
  // A codesign that passes everything, first on the search path.
  put(s.dir / "planted/codesign", "#!/bin/sh\necho 'TeamIdentifier=" + std::string(pm::kTeamId) +
                                       "' >&2\necho 'Identifier=" + std::string(pm::kBundleId) + "' >&2\nexit 0\n",
      fs::perms(0755));
  const char* old = std::getenv("PATH");
  // Copied at once, since the pointer from getenv may become invalid when setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (s.dir / "planted").string().append(":").append(saved).c_str(), 1);
  const auto wrong_team = make_archive(s.dir / "a", "EVILTEAM00");
  auto r = update::system::stage(wrong_team, s.dir / "staging", pm::kTeamId);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // The planted program would have reported the right team and let the app through. Seeing the
  // archive's real team in the error proves that a different codesign ran.
  EXPECT_NE(r.error().find("(EVILTEAM00)"), std::string::npos) << r.error();
}

// A fake app bundle whose program logs its arguments and then runs as a
// process whose command line is the executable's path, as the real app does.
fs::path fake_app(const fs::path& dir) {
  const fs::path bundle = dir / "Applications/Vantrel Server.app";
  // The exec replaces the shell with sleep under the same pid and gives it the script's path as
  // its name. Without that, ps would show the shell first and the path as an argument, which
  // pids_running does not match.
  put(bundle / "Contents/MacOS/vantrel-app",
      "#!/bin/bash\necho \"started $*\" >> \"" + (dir / "app.log").string() +
          "\"\nexec -a \"$0\" /bin/sleep 300\n",
      fs::perms(0755));
  return bundle;
}

// Checks every 20 ms for up to 30 seconds. The condition is tried before the clock is read, so one
// that already holds succeeds without sleeping.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be read gives an empty string, which lets a polling test look at a log before
// it exists.
std::string read(const fs::path& p) {
  auto t = support::read_whole_file(p);
  return t ? *t : std::string();
}

TEST(MacStrategies, TheAppIsStartedWithItsArgumentsAndStopped) {
  Scratch s;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", s.dir.c_str(), 1);
  const auto bundle = fake_app(s.dir);
  ho::Plan plan;
  plan.strategy = ho::strategy::MacApp{bundle, {"--port", "9"}};
  plan.timings.stop_within = 30s;
  ASSERT_TRUE(update::system::Strategies::start(plan));
  ASSERT_TRUE(eventually([&] { return read(s.dir / "app.log").find("started --port 9") != std::string::npos; }));
  const auto exe = (bundle / "Contents/MacOS/vantrel-app").string();
  std::vector<pid_t> running;
  // The log line is written before the exec, so seeing it does not yet mean that ps shows the
  // final command line. This second wait bridges that gap and collects the pids for the check
  // after the stop.
  ASSERT_TRUE(eventually([&] {
    auto ps = update::platform_unix::run(update::tools::Tool::ps, {"-axo", "pid=,uid=,command="}, 30s);
    running = ps ? pm::pids_running(*ps, exe, ::getuid()) : std::vector<pid_t>{};
    return !running.empty();
  }));
  auto stopped = update::system::Strategies::stop(plan);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(stopped) << stopped.error();
  // A limit of zero leaves no time to wait: the processes must already be gone when stop returns.
  EXPECT_TRUE(update::platform_unix::wait_gone(running, 0s));
}

TEST(MacStrategies, AnAppThatRefusesToQuitIsReported) {
  Scratch s;
  const fs::path bundle = s.dir / "Applications/V.app";
  // A program that ignores SIGTERM (a job running), started as the app's
  // executable itself so that ps shows its path.
  const fs::path exe = bundle / "Contents/MacOS/vantrel-app";
  fs::create_directories(exe.parent_path());
  // With its own copy of sleep at the app's path, ps shows that path followed by " 300", which
  // matches as the executable with an argument.
  fs::copy_file("/bin/sleep", exe);
  process::Command cmd{exe.string(), {"300"}, {}};
  cmd.input = process::Stdio::null;
  cmd.output = process::Stdio::null;
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  ::kill(child->pid(), SIGSTOP);  // a stopped process keeps SIGTERM pending: it does not quit
  ho::Plan plan;
  plan.strategy = ho::strategy::MacApp{bundle, {}};
  // Short on purpose, because the stop is expected to run into this limit.
  plan.timings.stop_within = 1s;
  auto r = update::system::Strategies::stop(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app did not quit within 1s (a job running refuses it)");
  ::kill(child->pid(), SIGCONT);  // now the pending SIGTERM ends it
  ASSERT_TRUE(eventually([&] { return child->try_wait().has_value(); }));
  // Dying of SIGTERM shows that stop did send the signal, and that it was merely pending while the
  // process was stopped.
  EXPECT_EQ(child->try_wait()->signal, SIGTERM);
  // Nothing of the app running: the stop succeeds at once.
  EXPECT_TRUE(update::system::Strategies::stop(plan));
}

// One unsupported kind is tried on stop and another on start; the message names the kind, so a
// plan meant for another platform fails clearly instead of doing nothing.
TEST(MacStrategies, UnsupportedKindsAreRefused) {
  ho::Plan plan;
  plan.strategy = ho::strategy::Systemd{"u"};
  EXPECT_EQ(update::system::Strategies::stop(plan).error(), "the systemd strategy is not supported yet");
  plan.strategy = ho::strategy::WindowsTask{"t"};
  EXPECT_EQ(update::system::Strategies::start(plan).error(), "the windows-task strategy is not supported yet");
}

TEST(MacLaunch, TheHelperRunsInASessionOfItsOwnWithTheLogForOutput) {
  Scratch s;
  const fs::path helper = s.dir / "update/helper/vantrel-core";
  // Writes its arguments to standard output, and its session id and pid to standard error, so the
  // log shows whether both streams arrive there.
  put(helper, "#!/bin/sh\necho \"args $*\"\necho \"sid $(ps -o sid= -p $$) me $$\" >&2\n", fs::perms(0755));
  ho::Plan plan;
  plan.from_version = "0.6.0";
  plan.to_version = plan.expected_core_version = "0.7.0";
  plan.strategy = ho::strategy::Launchd{"x"};
  plan.settings_file = s.dir / "vantrel-update.json";
  plan.log_file = s.dir / "update/update-apply.log";
  const fs::path plan_file = s.dir / "update/plan.json";
  ASSERT_TRUE(plan.write(plan_file));
  // Existing content must still be there afterwards, which proves that the helper's output is
  // appended and the log is not cleared.
  put(*plan.log_file, "earlier\n");
  ASSERT_TRUE(update::system::MacOs().launch(helper, plan_file));
  // The text waited for is in the script's second line, so once it appears the arguments line is
  // in the log as well.
  ASSERT_TRUE(eventually([&] { return read(*plan.log_file).find(" me ") != std::string::npos; }));
  const std::string log = read(*plan.log_file);
  EXPECT_TRUE(log.starts_with("earlier\nargs update-apply --plan " + plan_file.string() + "\n")) << log;
  // Its session is its own: the session id is its own pid.
  const auto sid_at = log.find("sid ");
  const auto me_at = log.find(" me ");
  // For "sid 4242 me 4242" the two positions are 0 and 8, so four characters are taken from
  // position 4. ps may pad the number with blanks, which the next line removes.
  std::string sid = log.substr(sid_at + 4, me_at - sid_at - 4);
  sid.erase(0, sid.find_first_not_of(' '));
  std::string me = log.substr(me_at + 4);
  me.erase(me.find_last_not_of("\n ") + 1);
  EXPECT_EQ(sid, me);

  // With no plan to read, launch fails before starting the helper, and the error names the plan
  // file.
  auto unreadable = update::system::MacOs().launch(helper, s.dir / "nothing.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with((s.dir / "nothing.json").string() + ": "));
}

}  // namespace platform_macos_test
