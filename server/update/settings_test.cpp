/*
 * Pins the update settings' time arithmetic, their JSON form in both directions and their storage
 * on disk. The plain tests work on values and text alone, matching the wording of errors as well
 * as the refusals. The fixture tests drive SettingsFile in a directory of their own, covering
 * defaults, file mode and the copy kept of a file that does not parse. Table rows put their input
 * into the assertion message, so a failing row names itself.
 */
#include "server/update/settings.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/logging/forked_child.hpp"

namespace fs = std::filesystem;

namespace update::settings {
namespace {

// Binary mode keeps the comparison byte for byte. A file that cannot be opened gives an empty
// string and no error.
std::string settings_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Accepted text must survive the round trip: 02:05 gives 2 * 60 + 5 = 125, and hhmm(125) gives
// 02:05 back. The refused rows cover values out of range, missing padding, a sign, a leading space
// and a wrong separator.
TEST(UpdateSettings, ParsesTimesOfDay) {
  struct Case {
    const char* text;
    int minute;  // -1: refused
  } cases[] = {{"00:00", 0},  {"23:59", 1439}, {"02:05", 125}, {"24:00", -1}, {"12:60", -1}, {"1:00", -1},
               {"01:000", -1}, {"01-00", -1},  {"ab:cd", -1},  {"+1:05", -1}, {"", -1},     {" 1:05", -1}};
  for (const auto& c : cases) {
    auto m = parse_hhmm(c.text);
    if (c.minute < 0) {
      // ASSERT ends the test here, before error() is read from a result that holds a value.
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), std::string(c.text) + " is not a time of day (HH:MM)");
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, c.minute);
      EXPECT_EQ(hhmm(*m), c.text);
    }
  }
}

// A start later than the end runs over midnight: 22:00 to 02:00 holds 23:30 and 01:59, but not
// 21:59, and not 02:00 because the end is exclusive.
TEST(UpdateSettings, WindowsMayWrapMidnight) {
  const Window night{22 * 60, 2 * 60};
  EXPECT_TRUE(night.contains(23 * 60 + 30));
  EXPECT_TRUE(night.contains(60 + 59));
  EXPECT_FALSE(night.contains(2 * 60));
  EXPECT_FALSE(night.contains(21 * 60 + 59));
  // The default window is 02:00 to 05:00, so its first minute is inside and 05:00 itself is
  // outside.
  const Window day{};
  EXPECT_FALSE(day.contains(60 + 59));
  EXPECT_TRUE(day.contains(2 * 60));
  EXPECT_FALSE(day.contains(5 * 60));
  EXPECT_EQ(window_of("03:00", "03:00").error(), "the window must not be empty");
  EXPECT_EQ(window_of("3:00", "03:00").error(), "3:00 is not a time of day (HH:MM)");
}

// Versions 1.0.0 to 1.0.10 make eleven, so the oldest drops off the front. Recording 1.0.3 again
// moves it to the back with its new reason and time, which leaves 1.0.1, 1.0.2, 1.0.4 at the
// front.
TEST(UpdateSettings, FailuresKeepTheNewestTenOncePerVersion) {
  Settings s;
  for (int i = 0; i < 11; ++i) s.record_failure(fmt::format("1.0.{}", i), "r", "t");
  ASSERT_EQ(s.failed.size(), 10u);
  EXPECT_EQ(s.failed.front().version, "1.0.1");
  s.record_failure("1.0.3", "again", "later");
  ASSERT_EQ(s.failed.size(), 10u);
  EXPECT_EQ(s.failed.back(), (Failure{"1.0.3", "again", "later"}));
  EXPECT_EQ(s.failed[2].version, "1.0.4");
  EXPECT_TRUE(s.has_failed("1.0.3"));
  EXPECT_FALSE(s.has_failed("1.0.0"));
}

// Key order, indentation and the absent final newline are all compared. Optional members that hold
// nothing are left out of the text.
TEST(UpdateSettings, WritesTheFileFormExactly) {
  EXPECT_EQ(to_text(Settings{}),
            "{\n  \"channel\": \"stable\",\n  \"policy\": \"ask\",\n  \"window\": {\n    \"start\": \"02:00\",\n"
            "    \"end\": \"05:00\"\n  },\n  \"quiet_minutes\": 10\n}");
  Settings s;
  s.channel = Channel::beta;
  s.policy = Policy::automatic;
  s.window = {22 * 60 + 5, 6 * 60};
  s.quiet_minutes = 0;
  s.last_check = "2026-01-02T03:04:05.678Z";
  s.failed = {{"1.4.0", "core: bad signature", "2026-01-01T00:00:00.000Z"}};
  s.installing = PendingInstall{"0.6.0", "1.5.0"};
  EXPECT_EQ(to_text(s),
            "{\n  \"channel\": \"beta\",\n  \"policy\": \"auto\",\n  \"window\": {\n    \"start\": \"22:05\",\n"
            "    \"end\": \"06:00\"\n  },\n  \"quiet_minutes\": 0,\n  \"last_check\": \"2026-01-02T03:04:05.678Z\",\n"
            "  \"failed\": [\n    {\n      \"version\": \"1.4.0\",\n      \"reason\": \"core: bad signature\",\n"
            "      \"at\": \"2026-01-01T00:00:00.000Z\"\n    }\n  ],\n  \"installing\": {\n    \"from\": \"0.6.0\",\n"
            "    \"to\": \"1.5.0\"\n  }\n}");
  // A member that is written but not read back shows up here as an inequality.
  auto back = from_text(to_text(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(UpdateSettings, ReadsWhatTheFileMayHoldAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  } cases[] = {
      {"{}", ""},
      {" {\"policy\":\"auto\"} \n", ""},
      {R"({"last_check":null,"installing":null,"other":[1,{"x":2}]})", ""},
      {R"({"window":{"start":"22:00","end":"06:00","note":1}})", ""},
      {R"({"channel":{"beta":null}})", ""},
      {"", "EOF while parsing a value"},
      {R"({"policy":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `ask`, `off`"},
      {R"({"channel":"Beta"})", "unknown variant `Beta`, expected `stable` or `beta`"},
      {R"({"channel":null})", "expected value"},
      {R"({"window":{"start":"05:00","end":"05:00"}})", "the window must not be empty"},
      {R"({"window":{"start":"05:00"}})", "missing field `end`"},
      {R"({"window":{"start":"5:00","end":"06:00"}})", "5:00 is not a time of day (HH:MM)"},
      {R"({"quiet_minutes":-1})", "invalid value: integer `-1`"},
      {R"({"quiet_minutes":1.5})", "invalid type: floating point `1.5`"},
      {R"({"quiet_minutes":4294967296})", "invalid value"},
      {R"({"failed":null})", "invalid type: null, expected a sequence"},
      {R"({"failed":[{"version":"1","reason":"r"}]})", "missing field `at`"},
      {R"({"installing":{"from":"1"}})", "missing field `to`"},
      {R"({"policy":"ask","policy":"off"})", "duplicate field `policy`"},
      {R"({} x)", "trailing characters"},
  };
  // Errors are matched as substrings, so the text around them is free to differ. The row with
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  for (const auto& c : cases) {
    auto s = from_text(c.text);
    if (!*c.error) {
      // The message is streamed only when the expectation fails, so error() is not touched on a
      // good result.
      EXPECT_TRUE(s) << c.text << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << c.text << ": " << s.error().text();
    }
  }
  // Reading without an error is not enough, the values must arrive too: 22 * 60 = 1320 and 6 * 60
  // = 360.
  EXPECT_EQ(from_text(R"({"policy":"auto"})")->policy, Policy::automatic);
  EXPECT_EQ(from_text(R"({"window":{"start":"22:00","end":"06:00"}})")->window, (Window{1320, 360}));
}

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = testing_child::fresh_test_dir("update-settings"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A missing file is no fault, so no backup appears for it. Once saved, the file must be open to
// its owner alone.
TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndSavesOwnerOnly) {
  SettingsFile file(dir_ / "vantrel-update.json");
  EXPECT_EQ(file.load(), Settings{});
  EXPECT_FALSE(fs::exists(file.backup()));
  Settings s;
  s.policy = Policy::off;
  ASSERT_TRUE(file.save(s));
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(file.load(), s);
  // The failure is added to what the file already holds, so the saved policy has to survive it.
  ASSERT_TRUE(file.record_failure("1.2.0", "core: bad signature", "t"));
  auto again = file.load();
  EXPECT_EQ(again.policy, Policy::off);
  ASSERT_EQ(again.failed.size(), 1u);
}

// One bad member, the policy spelled Auto, costs the whole file, including its valid failure
// entry. The original bytes must be at the backup path right after the load and still be there
// after defaults are saved.
TEST_F(SettingsFileTest, UnreadableFileIsKeptBesideBeforeTheDefaultsReplaceIt) {
  SettingsFile file(dir_ / "vantrel-update.json");
  const std::string bad = R"({"policy":"Auto","failed":[{"version":"1.0.0","reason":"r","at":"t"}]})";
  std::ofstream(file.path()) << bad;
  EXPECT_EQ(file.load(), Settings{});
  EXPECT_EQ(file.backup(), dir_ / "vantrel-update.v0.bak");
  EXPECT_EQ(settings_file_text(file.backup()), bad);
  ASSERT_TRUE(file.save(Settings{}));
  EXPECT_EQ(settings_file_text(file.backup()), bad);
}

// A null member reads as not given, unknown keys are passed over, and the policy comes out as
// plain text. A window needs both of its ends.
TEST(UpdateSettings, ReadsSettingsChanges) {
  auto c = read_settings_change(R"( {"policy":"auto","channel":null,"window":{"start":"01:00","end":"02:00"},"x":1} )");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->policy, "auto");
  EXPECT_FALSE(c->channel);
  ASSERT_TRUE(c->window);
  EXPECT_EQ(c->window->end, "02:00");
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"window":{"start":"01:00"}})", "missing field `end` at line 1 column"},
      {R"({"policy":"auto"} trailing)", "trailing characters at line 1 column"},
      {R"({"policy":1})", "invalid type: integer `1`, expected a string"},
      {R"({"policy":"a","policy":"b"})", "duplicate field `policy`"},
      {R"([])", "invalid type"},
      {"", "EOF while parsing"},
  };
  for (const auto& b : bad) {
    auto r = read_settings_change(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().text().find(b.error), std::string::npos) << b.body << ": " << r.error().text();
  }
}

}  // namespace

}  // namespace update::settings
