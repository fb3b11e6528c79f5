/*
 * Runs the updater against a temporary directory, a clock the test sets and a base address that
 * refuses every connection, so a finished download can only come from files placed in staging
 * beforehand. The fixture builds the install tree, signs test files with a fresh key and hands the
 * updater a shared clock. Update coroutines run to their end through block_on, after which the
 * tests read the outcome from snapshot(), from the staging directory and from the settings file
 * loaded again. Downloads and the direct check need the operation permit first, and the tests also
 * prove that it comes back. The tests of decide and jitter need no fixture.
 */
#include "server/update/updater.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/logging/forked_child.hpp"
#include "server/push/base64.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"

namespace fs = std::filesystem;

namespace update::updater {
namespace {

// The fixture keeps a writable pointer to the object the updater reads through a const one, so
// assigning ms moves time for an updater that is already built.
struct FixedClock final : clock::Clock {
  std::int64_t ms = 1'800'000'000'000;
  std::uint16_t minute = 600;
  clock::Now now() const override { return {ms, minute}; }
};

struct Key {
  keys::PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
  Key() {
    // sodium_init must come before the key pair is made; it returns 1 when an earlier Key already
    // initialised the library, hence at least 0 and not exactly 0.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk);
  }
  // Signs the raw bytes, not their digest, and returns the detached signature as base64, the form
  // a manifest entry carries. The length pointer may be null because such a signature is exactly
  // crypto_sign_BYTES long.
  std::string sign(std::string_view bytes) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return push::base64::encode(sig);
  }
};

std::string digest_hex(std::string_view bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A file that cannot be opened yields empty text, so comparing with non-empty text also proves
// that the file exists.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the updater looks at the file. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("updater");
    runtime_ = rt::testing::make_runtime({.workers = 2});
  }
  void TearDown() override {
    // The runtime goes before the directory, so its workers are not left using files that are
    // being deleted.
    runtime_.reset();
    fs::remove_all(dir_);
  }
  Config config() {
    Config c;
    // Nothing listens there: every request fails at once with a refused connection.
    c.base_url = "https://127.0.0.1:1";
    c.keys = {key_.pk};
    c.version = "0.6.0";
    c.data_dir = dir_;
    c.layout = layout::Versions{dir_ / "install"};
    c.platform = Platform::linux_x64;
    return c;
  }
  // Creates the tree the configured layout points at: versions/0.6.0 and the relative link
  // current. A second call within one test finds the link already there; the error code overload
  // swallows that failure instead of throwing.
  std::shared_ptr<Updater> make(Config c) {
    fs::create_directories(dir_ / "install" / "versions" / "0.6.0");
    std::error_code ec;
    fs::create_directory_symlink("versions/0.6.0", dir_ / "install" / "current", ec);
    return Updater::make(std::move(c), clock_, fetch::HttpClient(https::relay_connector()));
  }
  // Size, digest, key id and signature are all derived from the same bytes, so the entry verifies
  // as it stands and a test can spoil a single field to reach a single check.
  manifest::ComponentEntry entry_for(const std::string& bytes, const std::string& version = "1.0.0") {
    manifest::ComponentEntry e;
    e.version = version;
    e.url = "https://127.0.0.1:1/file";
    e.sha256 = digest_hex(bytes);
    e.size = bytes.size();
    e.key_id = keys::key_id(key_.pk);
    e.signature = key_.sign(bytes);
    return e;
  }
  // The permit moves into the download, which must release it by the time block_on returns. The
  // last line takes it again only as a temporary, so the helper can be called repeatedly on one
  // updater.
  void run_download(std::shared_ptr<Updater> u, AvailableUpdate update) {
    auto permit = u->try_permit();
    ASSERT_TRUE(permit);
    runtime_->block_on(Updater::download(u, std::move(update), std::move(*permit)));
    EXPECT_TRUE(u->try_permit()) << "the permit is given back";
  }

  fs::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  Key key_;
};

TEST_F(UpdaterTest, FreshStatusAndFirstCheckWithinHalfAnHour) {
  auto u = make(config());
  const auto s = u->snapshot();
  // With no earlier check on record, the first is planned at now plus a random delay below
  // first_check_jitter, 1'800'000 ms.
  EXPECT_GE(s.next_check, clock_->ms);
  EXPECT_LT(s.next_check, clock_->ms + 1'800'000);
  const json::Value status = u->status();
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["lastCheck"], nullptr);
  EXPECT_EQ(status["available"], nullptr);
  EXPECT_EQ(status["lastFailure"], nullptr);
  EXPECT_EQ(status["layout"], "managed");
  EXPECT_EQ(status["platform"], "linux-x64");
  EXPECT_EQ(status["installed"], (*json::parse(R"({"components":{"core":"0.6.0","driver":"0.6.0"},"version":"0.6.0"})")));
  EXPECT_EQ(status["window"], (*json::parse(R"({"end":"05:00","start":"02:00"})")));

  // Without a platform the status reports unmanaged even though the configured layout is still a
  // managed one.
  Config none = config();
  none.platform.reset();
  none.data_dir = dir_ / "other";
  auto n = make(none);
  EXPECT_EQ(n->status()["platform"], nullptr);
  EXPECT_EQ(n->status()["layout"], "unmanaged");
  EXPECT_EQ(n->status()["unmanagedReason"], "no updates are published for this system");
}

TEST_F(UpdaterTest, KnownLastCheckPlansTheNextADayLater) {
  // The file must exist before make() for the new updater to find it. The last check was one hour
  // ago, so a day later is now plus 23 hours, and a jitter below one hour keeps the plan under 24.
  put_file(dir_ / "vantrel-update.json", fmt::format(R"({{"last_check":"{}"}})", timefmt::iso(clock_->ms - 3'600'000)));
  const auto s = make(config())->snapshot();
  EXPECT_GE(s.next_check, clock_->ms + 23 * 3'600'000LL);
  EXPECT_LT(s.next_check, clock_->ms + 24 * 3'600'000LL);
}

TEST_F(UpdaterTest, SettingsChangesAreValidatedAndSavedBeforeTheyApply) {
  auto u = make(config());
  settings::SettingsChange change;
  // Each case has one bad value. The third pairs a valid policy with an empty window, so a policy
  // applied before the window was tested would be noticed.
  struct Case {
    std::optional<std::string> policy, channel;
    std::optional<settings::WindowChange> window;
    const char* error;
  } refused[] = {
      {"Auto", std::nullopt, std::nullopt, "unknown policy Auto"},
      {std::nullopt, "Beta", std::nullopt, "malformed: unknown channel Beta"},
      {"auto", std::nullopt, settings::WindowChange{"03:00", "03:00"}, "the window must not be empty"},
      {std::nullopt, std::nullopt, settings::WindowChange{"1:00", "03:00"}, "1:00 is not a time of day (HH:MM)"},
  };
  for (const auto& c : refused) {
    auto r = u->change_settings({c.policy, c.channel, c.window});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "vantrel-update.json"));
  auto ok = u->change_settings({"auto", "beta", settings::WindowChange{"22:30", "01:00"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["policy"], "auto");
  EXPECT_EQ((*ok)["channel"], "beta");
  // The change moved the channel from stable to beta, and the next check became due at once
  // instead of at its planned time.
  EXPECT_EQ(u->snapshot().next_check, clock_->ms);
  // Times are kept as minutes of the day: 22:30 is 22 * 60 + 30 = 1350 and 01:00 is 60. A start
  // after the end is accepted as a window across midnight.
  EXPECT_EQ(settings::SettingsFile(dir_ / "vantrel-update.json").load().window, (settings::Window{1350, 60}));

  // A save that fails changes nothing, not even the channel's state.
  clock_->ms += 1000;
  // A directory in the place of the settings file makes the save fail.
  fs::remove(dir_ / "vantrel-update.json");
  fs::create_directory(dir_ / "vantrel-update.json");
  auto failed = u->change_settings({"off", "stable", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot save the update settings: ")) << failed.error();
  const auto s = u->snapshot();
  EXPECT_EQ(s.settings.policy, settings::Policy::automatic);
  EXPECT_EQ(s.settings.channel, Channel::beta);
  // The clock moved on by 1000 ms before the failed change, so a next check reset to now would
  // differ from the value kept here.
  EXPECT_EQ(s.next_check, clock_->ms - 1000);
}

TEST_F(UpdaterTest, FailedCheckIsRecordedAndRetriedInAnHour) {
  auto u = make(config());
  auto permit = u->try_permit();
  ASSERT_TRUE(permit);
  EXPECT_FALSE(u->try_permit()) << "only one holder";
  runtime_->block_on(Updater::check_with(u, std::move(*permit), true));
  const auto s = u->snapshot();
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(s.last_error->starts_with("manifest: https://127.0.0.1:1/v1/channels/stable/manifest.json: "))
      << *s.last_error;
  EXPECT_EQ(s.phase, Phase::idle);
  // Exactly retry_after, with no jitter added. The failed attempt still counts as the last check,
  // in memory and in the file.
  EXPECT_EQ(s.next_check, clock_->ms + 3'600'000);
  EXPECT_EQ(s.settings.last_check, timefmt::iso(clock_->ms));
  EXPECT_EQ(settings::SettingsFile(dir_ / "vantrel-update.json").load().last_check, timefmt::iso(clock_->ms));
  EXPECT_TRUE(u->try_permit()) << "the permit is given back";
}

TEST_F(UpdaterTest, ChecksOnlyWhenDueAndNeverWithPolicyOff) {
  auto u = make(config());
  // One millisecond before the planned time, the latest moment at which a tick must still do
  // nothing.
  clock_->ms = u->snapshot().next_check - 1;
  runtime_->block_on(Updater::tick(u));
  EXPECT_FALSE(u->snapshot().settings.last_check) << "not due yet";
  ASSERT_TRUE(u->change_settings({"off", std::nullopt, std::nullopt}));
  // Ten days on, the check is long overdue, so only the policy can hold it back.
  clock_->ms += 10 * 86'400'000LL;
  runtime_->block_on(Updater::tick(u));
  EXPECT_FALSE(u->snapshot().settings.last_check) << "policy off";
  ASSERT_TRUE(u->change_settings({"ask", std::nullopt, std::nullopt}));
  runtime_->block_on(Updater::tick(u));
  EXPECT_TRUE(u->snapshot().settings.last_check) << "due";
}

TEST_F(UpdaterTest, DownloadVerifiesFilesLeftByAnEarlierAttempt) {
  auto u = make(config());
  const std::string core = "core program bytes";
  const std::string driver = "driver bytes";
  const fs::path v = u->staging() / "1.0.0";
  // Already complete under its final name, so it only has to pass verification; a request for it
  // would fail.
  put_file(v / "core", core);
  put_file(v / "driver.part", driver);  // complete: moved, no request
  // Staging of another version is removed, while a plain file beside the version directories
  // stays.
  put_file(u->staging() / "0.9.0" / "core", "old");
  put_file(u->staging() / "stray-file", "x");
  AvailableUpdate update{"1.0.0", "p", {}, {{Component::core, entry_for(core)}, {Component::driver, entry_for(driver, "1.0.1")}}};
  run_download(u, update);
  const auto s = u->snapshot();
  EXPECT_EQ(s.phase, Phase::ready);
  ASSERT_TRUE(s.staged);
  ASSERT_EQ(s.staged->components.size(), 2u);
  EXPECT_EQ(s.staged->components[1].version, "1.0.1");
  EXPECT_EQ(file_text(v / "driver"), driver);
  EXPECT_FALSE(fs::exists(v / "driver.part"));
  EXPECT_FALSE(fs::exists(u->staging() / "0.9.0"));
  EXPECT_TRUE(fs::exists(u->staging() / "stray-file"));
}

TEST_F(UpdaterTest, ContentFaultsRefuseAndNetworkFaultsRetry) {
  auto u = make(config());
  const std::string core = "core program bytes";
  const fs::path v = u->staging() / "1.0.0";
  // Each case spoils one thing and expects the matching reason. The text is 18 bytes, so one more
  // gives 19; that file's digest is wrong too, which shows that the size is tested first.
  struct Case {
    const char* what;
    std::string on_disk;
    manifest::ComponentEntry entry;
    const char* reason;
  } cases[] = {
      {"digest", core, [&] { auto e = entry_for(core); e.sha256 = std::string(64, 'A'); return e; }(),
       "core: sha256 mismatch: expected AAAA"},
      {"one byte more", core + "x", entry_for(core), "core: size mismatch: expected 18 bytes, got 19"},
      {"signature", core, [&] { auto e = entry_for(core); e.signature = entry_for("other").signature; return e; }(),
       "core: bad signature"},
      {"unknown key", core, [&] { auto e = entry_for(core); e.key_id = std::string(64, 'b'); return e; }(),
       "core: signed by unknown key bbbb"},
  };
  for (const auto& c : cases) {
    // Written anew in each round, because a refused file is deleted.
    put_file(v / "core", c.on_disk);
    run_download(u, AvailableUpdate{"1.0.0", "p", {}, {{Component::core, c.entry}}});
    const auto s = u->snapshot();
    EXPECT_EQ(s.phase, Phase::failed) << c.what;
    ASSERT_TRUE(s.last_error) << c.what;
    EXPECT_TRUE(s.last_error->starts_with(c.reason)) << *s.last_error;
    EXPECT_FALSE(fs::exists(v / "core")) << c.what;
    ASSERT_FALSE(s.settings.failed.empty());
    EXPECT_EQ(s.settings.failed.back().reason, *s.last_error);
  }
  // Four refusals of version 1.0.0 leave one record, holding the latest reason: a repeated failure
  // replaces the earlier one.
  EXPECT_EQ(settings::SettingsFile(dir_ / "vantrel-update.json").load().failed.size(), 1u);

  // Nothing on disk and the service unreachable: a failure, retried, not recorded.
  auto fresh = make([&] { auto c = config(); c.data_dir = dir_ / "b"; return c; }());
  // The first 4 of 18 bytes, so the download has to ask for the rest and meets the refused
  // connection.
  put_file(fresh->staging() / "2.0.0" / "core.part", "core");
  run_download(fresh, AvailableUpdate{"2.0.0", "p", {}, {{Component::core, entry_for(core, "2.0.0")}}});
  const auto s = fresh->snapshot();
  EXPECT_EQ(s.phase, Phase::idle);
  EXPECT_TRUE(s.settings.failed.empty());
  EXPECT_EQ(s.next_check, clock_->ms + 3'600'000);
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(s.last_error->starts_with("core: https://127.0.0.1:1/file: ")) << *s.last_error;
  EXPECT_EQ(file_text(fresh->staging() / "2.0.0" / "core.part"), "core") << "kept for the resume";
}

TEST_F(UpdaterTest, AnUpdateWithoutComponentsIsReadyAtOnce) {
  auto u = make(config());
  run_download(u, AvailableUpdate{"1.0.0", "p", {}, {}});
  EXPECT_TRUE(fs::is_directory(u->staging() / "1.0.0"));
  EXPECT_EQ(u->snapshot().phase, Phase::ready);
}

TEST(UpdaterDecide, OffersNewerReleasesOfTheAskedChannel) {
  manifest::Manifest m;
  m.channel = Channel::stable;
  m.version = "1.0.0";
  // Only core is listed, so the installed driver gets no entry in the offer.
  m.platforms["linux-x64"]["core"].version = "1.0.0";
  layout::Installed installed{"0.6.0", {{Component::core, "0.6.0"}, {Component::driver, "0.6.0"}}};
  auto d = decide(m, Platform::linux_x64, installed, Channel::beta);
  EXPECT_EQ(d.error(), "the beta manifest says it is stable");
  d = decide(m, Platform::linux_x64, installed, Channel::stable);
  ASSERT_TRUE(d && *d);
  ASSERT_EQ((*d)->components.size(), 1u);
  m.version = "0.6.0";
  // Core 1.0.0 is still newer than the installed 0.6.0, yet nothing is offered: the release
  // version decides.
  EXPECT_FALSE(*decide(m, Platform::linux_x64, installed, Channel::stable));
  // A build suffix ranks above the same version without one, so it counts as newer.
  m.version = "0.6.0+1";
  EXPECT_TRUE(*decide(m, Platform::linux_x64, installed, Channel::stable));
  m.version = "x";
  EXPECT_EQ(decide(m, Platform::linux_x64, installed, Channel::stable).error(), "malformed: version x is not semver");
}

TEST(UpdaterJitter, StaysBelowItsBound) {
  EXPECT_EQ(jitter(Millis(0)), 0u);
  // Zero is the only whole number below 1.
  EXPECT_EQ(jitter(Millis(1)), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(jitter(Millis(3)), 3u);
}

}  // namespace

}  // namespace update::updater
