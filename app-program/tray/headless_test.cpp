/*
 * Drives the folder-backed desktop from outside, as a watcher would: lines are written to its
 * FIFO, and the state and icon files it leaves are read back and checked. Each desktop test opens
 * its own folder under the test directory, so none sees another's files. The language test needs
 * no folder and passes the variables' values in directly, without touching the environment.
 */
#include "tray/headless.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "tray/desktop/menu.hpp"
#include "tray/icon.hpp"
#include "tray/strings.hpp"

namespace tray::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeadlessLanguages, TheEnvironmentGivesTagsInOrder) {
  struct Case {
    const char* language;
    const char* lang;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, "fr_CA.UTF-8", {"fr_CA"}},
      {nullptr, "pt_PT.UTF-8@euro", {"pt_PT"}},
      {"de:fr", "en_US.UTF-8", {"de", "fr", "en_US"}},
      {"", "C.UTF-8", {}},
      {nullptr, "POSIX", {}},
      {"::", nullptr, {}},
      {nullptr, nullptr, {}},
  };
  // A null pointer must not be streamed as a C string, hence the empty text in its place.
  for (const auto& c : cases) EXPECT_EQ(preferred_languages(c.language, c.lang), c.want) << (c.lang ? c.lang : "");
  // As tags they choose the tables a Mac would.
  EXPECT_EQ(strings::for_tag(preferred_languages(nullptr, "pt_PT.UTF-8")[0]), &strings::kPtPt);
  EXPECT_EQ(strings::for_tag(preferred_languages(nullptr, "fr_CA.UTF-8")[0]), &strings::kFr);
}

// Clears what an earlier run left, such as a "login-item" file that would make the login test
// start enabled. The folder itself is made by Headless::open().
fs::path fresh(const char* name) {
  auto dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(dir);
  return dir;
}

// Gives null while the file is missing or cannot be parsed, so callers can poll it. As the file is
// replaced by a rename, a read never meets a half-written state.
json::Value state_of(const fs::path& dir) {
  std::ifstream in(dir / "state.json");
  std::stringstream s;
  s << in.rdbuf();
  auto parsed = json::parse(s.str());
  return parsed ? *parsed : json::Value(nullptr);
}

void say(const fs::path& dir, const std::string& line) {
  // With O_NONBLOCK the open fails at once when nobody has the FIFO open for reading, instead of
  // waiting for a reader.
  const int fd = ::open((dir / "input").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

desktop::StatusView view_for(bool bundle) {
  desktop::StatusView view;
  view.menu = desktop::build_menu(strings::kEn, bundle, false);
  view.tooltip = desktop::status_line(strings::kEn, desktop::ServerState::Starting);
  view.icon = *icon_pixels(desktop::ServerState::Starting);
  return view;
}

TEST(HeadlessDesktop, AShownViewIsWrittenWithItsIconAndClicksComeFromTheFifo) {
  const auto dir = fresh("headless-show");
  auto desktop = Headless::open(dir, true);
  ASSERT_TRUE(desktop) << desktop.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "input").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_TRUE(desktop->show(view_for(true)));
  auto state = state_of(dir);
  EXPECT_EQ(state["statusItem"], true);
  EXPECT_EQ(state["tooltip"], "Vantrel \u2014 Starting");
  ASSERT_EQ(state["menu"].size(), 9u);
  EXPECT_EQ(state["menu"][0]["id"], "status");
  EXPECT_EQ(state["menu"][2]["kind"], "separator");
  EXPECT_EQ(state["menu"][6]["kind"], "check");
  EXPECT_EQ(state["menu"][6]["text"], "Open at login");
  EXPECT_EQ(state["menu"][4]["enabled"], true);
  std::ifstream png(dir / "icon.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  auto decoded = decode_rgba(bytes);
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(decoded->width, 44u);

  say(dir, "click restart");
  say(dir, "click nothing");
  say(dir, "click quit");
  // One call takes in the three lines, since the FIFO is read until it is empty; the unknown
  // "nothing" is logged and gives no click.
  EXPECT_TRUE(desktop->pump(1000ms));
  EXPECT_EQ(desktop->next_click(), desktop::Item::Restart);
  EXPECT_EQ(desktop->next_click(), desktop::Item::Quit);
  EXPECT_EQ(desktop->next_click(), std::nullopt);
  // A wrong icon is the toolkit's refusal.
  auto wrong = view_for(false);
  // 40 x 40 x 4 is 6400 bytes where 44 x 44 x 4, or 7744, is required.
  wrong.icon.resize(40 * 40 * 4);
  EXPECT_FALSE(desktop->show(wrong));
  desktop->remove_status_item();
  EXPECT_EQ(state_of(dir)["statusItem"], false);
}

TEST(HeadlessDesktop, AWarningStaysOpenUntilDismissed) {
  const auto dir = fresh("headless-warn");
  auto desktop = Headless::open(dir, false);
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->show(view_for(false)));
  // warn() blocks this thread until the dismissal, so another one must send it.
  std::thread user([&] {
    // Polls for up to 6000 x 5 ms, or 30 s, until the alert is in the file. A "dismiss" sent from
    // then on waits in the FIFO until warn() reads it, so it cannot be lost.
    for (int i = 0; i < 6000 && state_of(dir)["alerts"].size() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state_of(dir)["alerts"][0]["text"], "A job is running.");
    EXPECT_EQ(state_of(dir)["alerts"][0]["style"], "warning");
    say(dir, "dismiss");
  });
  desktop->warn("A job is running.");
  user.join();
  // The alert is taken off and the state written again before warn() returns, so no wait is needed
  // here.
  EXPECT_EQ(state_of(dir)["alerts"].size(), 0u);
}

TEST(HeadlessDesktop, TheLoginItemIsAFileAndItsFailureIsTold) {
  const auto dir = fresh("headless-login");
  auto desktop = Headless::open(dir, true);
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->login_item_enabled());
  auto on = desktop->set_login_item(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(desktop->login_item_enabled());
  // From here on every change fails with this text; its newline is trimmed away before it joins
  // the message.
  std::ofstream(dir / "login-item-fails") << "Operation not permitted\n";
  auto off = desktop->set_login_item(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "could not change the login item: Operation not permitted");
  // The failed change never reached the "login-item" file, so the earlier setting still holds.
  EXPECT_TRUE(desktop->login_item_enabled());
  desktop->reveal("/logs/server.log");
  auto state = state_of(dir);
  // The refused call is listed as well, because it is noted before the failure is looked for.
  EXPECT_EQ(json::to_compact(state["loginItemCalls"]), "[true,false]");
  EXPECT_EQ(json::to_compact(state["revealed"]), "[\"/logs/server.log\"]");
}

}  // namespace
}  // namespace tray::headless
