/*
 * Checks how run options and the JSON configuration file turn into settings, paths, driver
 * commands and address lists, and how files from an earlier folder are carried into the present
 * one. The file-based cases write real files below the test temporary folder and read them back
 * through the code under test, while the address case feeds in a hand-linked list so that its
 * outcome does not depend on the machine. The default-path case changes HOME for the whole process
 * while it runs. The take-over cases share a fixture whose folders are built anew for each test,
 * and within one test the steps build on the files left by the steps before.
 */
#include "server/config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/paths.hpp"
#include "server/run_facts.hpp"

namespace fs = std::filesystem;

namespace {

// Deletes what an earlier run left before creating the folder, so a test never sees stale files.
// Two callers passing the same name would wipe each other's folder.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(testing::TempDir()) / ("config-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Replaces any existing content. The stream is a temporary, so it is flushed and closed at the end
// of the statement and the next call can read the full file.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(ConfigFile, ReadsOnlyJsonObjectsAndTheirTwoSettings) {
  const fs::path dir = fresh_dir("cncrc");
  using namespace std::string_view_literals;
  struct Case {
    // A view with an explicit length keeps the bytes after an embedded NUL; a plain C string would
    // end there and turn the last case into a valid document.
    std::string_view content;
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
      // Only white space may surround the value.
      {"\xEF\xBB\xBF{\"controller\":\"Grbl\"}", config::TlsSetting::unset, std::nullopt},
      {"{\"controller\":\"Grbl\"}\0garbage"sv, config::TlsSetting::unset, std::nullopt},
  };
  // The arrays are balanced and the object is otherwise valid, so depth is the one reason left for
  // refusal: 200 arrays inside the object make 201 levels.
  std::string deep(200, '[');
  deep = "{\"controller\":\"Grbl\",\"x\":" + deep + std::string(200, ']') + "}";
  write(dir / ".cncrc", deep);
  EXPECT_FALSE(config::read_cncrc(dir / ".cncrc")) << "nesting past the reader's limit";
  for (const auto& c : cases) {
    write(dir / ".cncrc", std::string(c.content));
    auto doc = config::read_cncrc(dir / ".cncrc");
    // A refused file becomes a null pointer, for which both lookups must report "not set". The
    // table therefore checks the resulting settings, not whether the file or just the key was
    // turned down.
    const nlohmann::json* p = doc ? &*doc : nullptr;
    EXPECT_EQ(config::configured_tls(p), c.tls) << c.content;
    EXPECT_EQ(config::configured_controller(p), c.controller) << c.content;
  }
  EXPECT_FALSE(config::read_cncrc(dir / "missing"));
  // A folder can exist and still not be readable as a file; it has to give none, like a missing
  // path.
  EXPECT_FALSE(config::read_cncrc(dir));
}

TEST(ConfigFile, DataFolderFollowsTheConfigPath) {
  config::RunArgs args;
  args.config = "/srv/v/my.cncrc";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/srv/v"));
  args.config = ".cncrc";
  // A bare file name gives an empty path, not ".", whereas the root path below gives ".".
  EXPECT_EQ(run::data_dir_of(args), fs::path(""));
  args.config = "/";
  EXPECT_EQ(run::data_dir_of(args), fs::path("."));
  // A trailing slash or "/." does not count as a component of its own: "/data/vantrel/" gives
  // "/data", where the standard parent_path would give "/data/vantrel".
  args.config = "/data/vantrel/";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/data"));
  args.config = "/a/b/.";
  EXPECT_EQ(run::data_dir_of(args), fs::path("/a"));
  args.config = "rel/x";
  EXPECT_EQ(args.config_path(), fs::path("rel/x"));
}

TEST(ConfigFile, DefaultPathLivesUnderHome) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(config::default_config_path(), fs::path("/home/someone/Library/Application Support/Vantrel/.cncrc"));
  setenv("HOME", "", 1);  // empty counts as unset: the user database answers
  const passwd* user = getpwuid(getuid());
  ASSERT_TRUE(user && user->pw_dir && *user->pw_dir);
  EXPECT_EQ(config::home_folder(), fs::path(user->pw_dir));
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

TEST(RunOptions, DriverArguments) {
  config::RunArgs args;
  EXPECT_EQ(args.driver_args("rel/.cncrc"), (std::vector<std::string>{"--config", "rel/.cncrc"}));
  args.controller = "Grbl";
  args.watch_directory = "/w";
  // The flag stops at three letters, so 5 gives "-vvv" while 2 below gives "-vv". The default of
  // 0, checked first, adds no flag at all.
  args.verbose = 5;
  EXPECT_EQ(args.driver_args("/c"), (std::vector<std::string>{"--config", "/c", "--controller", "Grbl",
                                                              "--watch-directory", "/w", "-vvv"}));
  args.verbose = 2;
  EXPECT_EQ(args.driver_args("/c").back(), "-vv");
}

TEST(RunFacts, DriverCommandByMode) {
  config::RunArgs args;
  auto native = run::driver_command(args);
  // Native mode succeeds with an empty command, which callers must tell apart from the error
  // returned when a driver is wanted but cannot be found.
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
  // Both reasons apply at first, which pins their order: being hosted by the app outranks a driver
  // given by hand. Once the first is reset, the second shows.
  args.app_hosted = config::AppHosted{};
  args.driver = "d";
  EXPECT_EQ(std::get<update::layout::Unmanaged>(run::install_layout(args)).reason,
            "the app the core runs in updates it");
  args.app_hosted.reset();
  EXPECT_EQ(std::get<update::layout::Unmanaged>(run::install_layout(args)).reason,
            "the driver is given on the command line");
}

TEST(RunFacts, AddressesLeaveLoopbackOut) {
  // A hand-made interface list: loopback of both families, other addresses,
  // an entry without an address and one of another family.
  std::vector<sockaddr_storage> storage(7);
  // Fills one slot and returns a pointer into it, so the vector must keep its size while the list
  // is in use. Each slot is large and aligned enough for either family.
  auto v4 = [&](std::size_t i, const char* text) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage[i]);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
    return reinterpret_cast<sockaddr*>(in);
  };
  auto v6 = [&](std::size_t i, const char* text) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage[i]);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
    return reinterpret_cast<sockaddr*>(in6);
  };
  storage[6].ss_family = AF_UNIX;
  sockaddr* addresses[] = {v4(0, "127.0.0.1"), v4(1, "192.168.1.20"), v6(2, "::1"), nullptr,
                           v6(3, "fe80::1"), v4(4, "127.3.2.1"), v4(5, "10.0.0.7"),
                           reinterpret_cast<sockaddr*>(&storage[6])};
  std::vector<ifaddrs> list(std::size(addresses));
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].ifa_addr = addresses[i];
    // The eight entries are chained in array order and the last one ends the chain with null.
    list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  EXPECT_EQ(run::addresses_of(list.data()), (std::vector<std::string>{"192.168.1.20", "fe80::1", "10.0.0.7"}));
  EXPECT_TRUE(run::addresses_of(nullptr).empty());
  // Runs against the real interfaces, so it states just what must be absent; a machine with no
  // other address passes too.
  for (const auto& a : run::local_addresses()) EXPECT_FALSE(a == "::1" || a.starts_with("127.")) << a;
}

TEST(RunFacts, HostNameIsTheSystems) {
  // One byte less than the buffer is offered, so the name stays terminated even if it is cut
  // short.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(run::host_name(), name);
}

// The new folder lies inside the earlier one, as it does under a home folder. It is left
// uncreated, so tests can tell whether a take-over made it.
class TakeOverTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    earlier_ = root_ / "home";
    now_ = root_ / "home/Library/Application Support/Vantrel";
    fs::create_directories(earlier_);
  }
  void TearDown() override {
    // Gives back access to the root folder before deleting the tree.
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
  // The result names the source paths, not the copies, and lists just files that existed.
  EXPECT_EQ(*r, (std::vector<fs::path>{earlier_ / ".cncrc", earlier_ / "vantrel-key.pem"}));
  EXPECT_EQ(read(now_ / "vantrel-key.pem"), "KEY");
  EXPECT_EQ(fs::status(now_ / "vantrel-key.pem").permissions(), fs::perms(0600));
  EXPECT_EQ(read(earlier_ / "vantrel-key.pem"), "KEY");  // earlier files stay

  // The new folder now holds a .cncrc, which marks the take-over as done, so a file appearing
  // later in the earlier folder is ignored.
  write(earlier_ / "vantrel-core.json", "{\"later\":1}");
  auto again = paths::take_over(earlier_, now_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(now_ / "vantrel-core.json"));
}

TEST_F(TakeOverTest, NeedsAnEarlierConfigAndNoNewOne) {
  write(earlier_ / "vantrel-core.json", "{}");
  EXPECT_TRUE(paths::take_over(earlier_, now_)->empty());
  // Without an earlier .cncrc nothing is touched; not even the target folder is created.
  EXPECT_FALSE(fs::exists(now_));

  write(earlier_ / ".cncrc", "{}");
  write(now_ / ".cncrc", "{\"mine\":1}");
  EXPECT_TRUE(paths::take_over(earlier_, now_)->empty());
  EXPECT_FALSE(fs::exists(now_ / "vantrel-core.json"));

  EXPECT_TRUE(paths::take_over_home_install(fs::path("/some/config"))->empty());
}

// The key file cannot be copied, while the state file beside it can. The configuration must not
// arrive before the rest has, since its presence would stop every later attempt.
TEST_F(TakeOverTest, AnInterruptedTakeOverIsRetried) {
  write(earlier_ / ".cncrc", "{}");
  write(earlier_ / "vantrel-core.json", "STATE");
  if (geteuid() == 0) {
    // Root reads unreadable files: make the copy fail by a folder to read instead.
    fs::create_directories(earlier_ / "vantrel-key.pem" / "inside");
  } else {
    write(earlier_ / "vantrel-key.pem", "KEY");
    fs::permissions(earlier_ / "vantrel-key.pem", fs::perms::none, fs::perm_options::replace);
  }
  auto failed = paths::take_over(earlier_, now_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(now_ / ".cncrc"));  // not marked done
  // No partly written temporary file may remain after the failure.
  for (const auto& e : fs::directory_iterator(now_)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(read(now_ / "vantrel-core.json"), "STATE");

  // The server ran in between and wrote its state; a failure that persists
  // fails every start again, but never copies over what the server wrote.
  write(now_ / "vantrel-core.json", "PAIRED");
  EXPECT_FALSE(paths::take_over(earlier_, now_));
  EXPECT_EQ(read(now_ / "vantrel-core.json"), "PAIRED");

  fs::permissions(earlier_, fs::perms::all, fs::perm_options::add);
  // remove_all handles both forms the obstacle can take: the unreadable file and, for root, the
  // folder with content.
  fs::remove_all(earlier_ / "vantrel-key.pem");
  write(earlier_ / "vantrel-key.pem", "KEY");
  auto retried = paths::take_over(earlier_, now_);
  ASSERT_TRUE(retried) << retried.error().chain();
  // The state file is missing from the list because a copy already stood in the new folder, and
  // its "PAIRED" content survives the successful retry.
  EXPECT_EQ(*retried, (std::vector<fs::path>{earlier_ / ".cncrc", earlier_ / "vantrel-key.pem"}))
      << "only what was still missing";
  EXPECT_EQ(read(now_ / "vantrel-core.json"), "PAIRED");
  EXPECT_EQ(read(now_ / "vantrel-key.pem"), "KEY");
  EXPECT_EQ(read(now_ / ".cncrc"), "{}");
}

}  // namespace
