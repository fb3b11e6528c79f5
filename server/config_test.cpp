#include "server/config.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/paths.hpp"
#include "server/run_facts.hpp"

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(testing::TempDir()) / ("config-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(ConfigFile, ReadsOnlyJsonObjectsAndTheirTwoSettings) {
  const fs::path dir = fresh_dir("cncrc");
  struct Case {
    const char* content;
    config::TlsSetting tls;
    std::optional<std::string> controller;
  };
  const Case cases[] = {
      {"[1,2]", config::TlsSetting::unset, std::nullopt},
      {"null", config::TlsSetting::unset, std::nullopt},
      {"\"text\"", config::TlsSetting::unset, std::nullopt},
      {"{\"tls\": ", config::TlsSetting::unset, std::nullopt},
      {"{} x", config::TlsSetting::unset, std::nullopt},
      {"{\"tls\":{\"enabled\":\"true\"}}", config::TlsSetting::unset, std::nullopt},
      {"{\"tls\":true}", config::TlsSetting::unset, std::nullopt},
      {"{\"tls\":{\"enabled\":false}}", config::TlsSetting::no, std::nullopt},
      {"{\"tls\":{\"enabled\":true},\"controller\":\"Grbl\"}  \n", config::TlsSetting::yes, "Grbl"},
      {"{\"TLS\":{\"enabled\":true},\"controller\":\"\"}", config::TlsSetting::unset, std::nullopt},
      {"{\"controller\":5}", config::TlsSetting::unset, std::nullopt},
  };
  for (const auto& c : cases) {
    write(dir / ".cncrc", c.content);
    auto doc = config::read_cncrc(dir / ".cncrc");
    const nlohmann::json* p = doc ? &*doc : nullptr;
    EXPECT_EQ(config::configured_tls(p), c.tls) << c.content;
    EXPECT_EQ(config::configured_controller(p), c.controller) << c.content;
  }
  EXPECT_FALSE(config::read_cncrc(dir / "missing"));
  EXPECT_FALSE(config::read_cncrc(dir));
}

TEST(ConfigFile, DataFolderFollowsTheConfigPath) {
  config::RunArgs args;
  args.config = "/srv/v/my.cncrc";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/srv/v"));
  args.config = ".cncrc";
  EXPECT_EQ(run::data_dir_of(args), fs::path(""));
  args.config = "/";
  EXPECT_EQ(run::data_dir_of(args), fs::path("."));
  args.config = "/data/vantrel/";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/data"));
  args.config = "/a/b/.";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/a"));
  args.config = "rel/x";
  EXPECT_EQ(args.config_path(), fs::path("rel/x"));
}

TEST(ConfigFile, DefaultPathLivesUnderHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(config::default_config_path(), fs::path("/home/someone/Library/Application Support/Vantrel/.cncrc"));
  setenv("HOME", "", 1);  // empty counts as unset: the user database answers
  EXPECT_FALSE(config::home_folder().empty());
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

TEST(RunOptions, DriverArguments) {
  config::RunArgs args;
  EXPECT_EQ(args.driver_args("rel/.cncrc"), (std::vector<std::string>{"--config", "rel/.cncrc"}));
  args.controller = "Grbl";
  args.watch_directory = "/w";
  args.verbose = 5;
  EXPECT_EQ(args.driver_args("/c"), (std::vector<std::string>{"--config", "/c", "--controller", "Grbl",
                                                              "--watch-directory", "/w", "-vvv"}));
  args.verbose = 2;
  EXPECT_EQ(args.driver_args("/c").back(), "-vv");
}

TEST(RunFacts, DriverCommandByMode) {
  config::RunArgs args;
  auto native = run::driver_command(args);
  ASSERT_TRUE(native);
  EXPECT_TRUE(native->empty());

  args.machine = config::MachineMode::driver;
  args.driver = "node 'a b.js'";
  auto given = run::driver_command(args);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->program, "node");
  EXPECT_EQ(given->args, std::vector<std::string>{"a b.js"});

  args.driver = "x 'y";
  EXPECT_EQ(run::driver_command(args).error().message(), "missing closing quote");

  // No driver beside the test program and no versioned install around it.
  args.driver.reset();
  auto none = run::driver_command(args);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no machine driver: install vantrel-driver next to this program, or pass --driver");
}

TEST(RunFacts, InstallLayoutReasons) {
  config::RunArgs args;
  args.app_hosted = config::AppHosted{};
  args.driver = "d";
  EXPECT_EQ(std::get<update::layout::Unmanaged>(run::install_layout(args)).reason,
            "the app the core runs in updates it");
  args.app_hosted.reset();
  EXPECT_EQ(std::get<update::layout::Unmanaged>(run::install_layout(args)).reason,
            "the driver is given on the command line");
}

TEST(RunFacts, AddressesLeaveLoopbackOut) {
  for (const auto& a : run::local_addresses()) {
    EXPECT_NE(a, "::1");
    EXPECT_FALSE(a.starts_with("127.")) << a;
  }
  EXPECT_FALSE(run::host_name().empty());
}

class TakeOverTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    earlier_ = root_ / "home";
    now_ = root_ / "home/Library/Application Support/Vantrel";
    fs::create_directories(earlier_);
  }
  void TearDown() override {
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_, earlier_, now_;
};

TEST_F(TakeOverTest, CopiesTheEarlierFilesOnce) {
  write(earlier_ / ".cncrc", "{}");
  write(earlier_ / "vantrel-key.pem", "KEY");
  fs::permissions(earlier_ / "vantrel-key.pem", fs::perms(0600), fs::perm_options::replace);
  auto r = paths::take_over(earlier_, now_);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, (std::vector<fs::path>{earlier_ / ".cncrc", earlier_ / "vantrel-key.pem"}));
  EXPECT_EQ(read(now_ / "vantrel-key.pem"), "KEY");
  EXPECT_EQ(fs::status(now_ / "vantrel-key.pem").permissions(), fs::perms(0600));
  EXPECT_EQ(read(earlier_ / "vantrel-key.pem"), "KEY");  // earlier files stay

  write(earlier_ / "vantrel-core.json", "{\"later\":1}");
  auto again = paths::take_over(earlier_, now_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(now_ / "vantrel-core.json"));
}

TEST_F(TakeOverTest, NeedsAnEarlierConfigAndNoNewOne) {
  write(earlier_ / "vantrel-core.json", "{}");
  EXPECT_TRUE(paths::take_over(earlier_, now_)->empty());
  EXPECT_FALSE(fs::exists(now_));

  write(earlier_ / ".cncrc", "{}");
  write(now_ / ".cncrc", "{\"mine\":1}");
  EXPECT_TRUE(paths::take_over(earlier_, now_)->empty());
  EXPECT_FALSE(fs::exists(now_ / "vantrel-core.json"));

  EXPECT_TRUE(paths::take_over_home_install(fs::path("/some/config"))->empty());
}

TEST_F(TakeOverTest, AnInterruptedTakeOverIsRetried) {
  if (geteuid() == 0) {
    // Root reads unreadable files: make the copy fail by a folder in the way instead.
    write(earlier_ / ".cncrc", "{}");
    write(earlier_ / "vantrel-core.json", "STATE");
    write(earlier_ / "vantrel-key.pem", "KEY");
    fs::create_directories(now_ / "vantrel-key.pem" / "blocker");
  } else {
    write(earlier_ / ".cncrc", "{}");
    write(earlier_ / "vantrel-core.json", "STATE");
    write(earlier_ / "vantrel-key.pem", "KEY");
    fs::permissions(earlier_ / "vantrel-key.pem", fs::perms::none, fs::perm_options::replace);
  }
  auto failed = paths::take_over(earlier_, now_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(now_ / ".cncrc"));  // not marked done
  for (const auto& e : fs::directory_iterator(now_)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  fs::remove_all(now_ / "vantrel-key.pem");
  fs::permissions(earlier_ / "vantrel-key.pem", fs::perms(0600), fs::perm_options::replace);
  auto retried = paths::take_over(earlier_, now_);
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_EQ(retried->size(), 3u);
  EXPECT_EQ(read(now_ / "vantrel-core.json"), "STATE");
  EXPECT_EQ(read(now_ / "vantrel-key.pem"), "KEY");
  EXPECT_EQ(read(now_ / ".cncrc"), "{}");
}

}  // namespace
