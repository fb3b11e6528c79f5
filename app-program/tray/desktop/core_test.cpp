/*
 * Checks the reading of health bodies from a table, then takes one real Core through a failed
 * start, a good start, a stop and another start on a loopback port. The port is first held by a
 * listener of the test, which makes the first start fail on demand. The steps build on each other,
 * so their order matters.
 */
#include "tray/desktop/core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tray::desktop {
namespace {

namespace fs = std::filesystem;

TEST(TrayHealth, TheHealthBodyTellsTheState) {
  struct Case {
    const char* body;
    ServerState want;
  };
  // The words are compared with their case, so "Running" is an unknown word and falls to Starting.
  // A wrong type, a missing key, an array and text that is not JSON all end as Stopped.
  const Case cases[] = {
      {R"({"driver":"running","status":"ok"})", ServerState::Running},
      {R"({"driver":"degraded"})", ServerState::NotResponding},
      {R"({"driver":"starting"})", ServerState::Starting},
      {R"({"driver":"restarting"})", ServerState::Starting},
      {R"({"driver":"Running"})", ServerState::Starting},
      {R"({"driver":1})", ServerState::Stopped},
      {R"({"status":"ok"})", ServerState::Stopped},
      {R"(["driver","running"])", ServerState::Stopped},
      {"not json", ServerState::Stopped},
      {"", ServerState::Stopped},
  };
  for (const auto& c : cases) EXPECT_EQ(state_of_health(c.body), c.want) << c.body;
}

// A loopback listener on a port the system chose; holds the port while it lives.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port asked for is 0 and the system picks a free one, which getsockname reads
    // back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Resetting fd lets the test close early and the destructor run afterwards without closing the
  // descriptor twice.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(TrayCore, HostsTheServerInProcessAndTriesAFailedStartAgain) {
  const auto dir = fs::path(testing::TempDir()) / "tray-core";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Listener taken;  // the port is busy at the first start
  config::RunArgs args;
  args.config = dir / ".cncrc";
  args.host = "127.0.0.1";
  args.port = taken.port;
  args.no_discovery = true;
  args.simulated_machine = true;
  args.watch_directory = dir;
  args.update_url = "http://127.0.0.1:9";
  // Passed as a copy, so args.port can still be compared below.
  auto core = Core::make(args);
  ASSERT_TRUE(core) << core.error().chain();

  core->start();
  EXPECT_FALSE(core->hosted()) << "the port was taken";
  EXPECT_FALSE(core->job_running());
  // Frees the port for the second start. Until then a snapshot would find the listener, which
  // accepts connections but never answers.
  taken.close();
  // Nothing answers on the port now.
  EXPECT_EQ(core->snapshot(), (Snapshot{false, ServerState::Stopped}));

  core->start();
  ASSERT_TRUE(core->hosted());
  EXPECT_EQ(core->listening_port(), args.port);
  EXPECT_EQ(core->snapshot(), (Snapshot{true, ServerState::Running}));
  EXPECT_FALSE(core->job_running());
  EXPECT_TRUE(fs::exists(dir / "vantrel-core.json"));
  core->open_pairing_window();  // tells on standard output, reports nothing

  core->stop();
  EXPECT_FALSE(core->hosted());
  // With nothing hosted the snapshot asks the port, so this also shows that the stopped server no
  // longer answers there.
  EXPECT_EQ(core->snapshot(), (Snapshot{false, ServerState::Stopped}));
  core->stop();  // nothing hosted: nothing to do

  // Started again in the same process, on the same port.
  core->start();
  ASSERT_TRUE(core->hosted());
  EXPECT_EQ(core->snapshot(), (Snapshot{true, ServerState::Running}));
  core->stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tray::desktop
