#include "server/simulator/pty_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cnc-controller/transport/child_process_for_tests.hpp"
#include "cnc-controller/transport/serial.hpp"
#include "server/simulator/simulated.hpp"

namespace simulator {
namespace {

namespace serial = cnc_controller::transport::serial;
using cnc_controller::transport::Halves;

// A conversation whose replies do not depend on when bytes arrive: simulated
// time stands still, so moves stay queued and every reply follows from the
// bytes alone. Lines, real-time bytes in the middle of lines, errors, an
// alarm from a reset during motion and the unlock.
const std::vector<std::string> kScript = {
    "$$\n", "?", "$#\n", "G0 X10\n", "G1 X1\n", "$G\n", "F300 G1 Y",  "\x91?2\n",
    "!",    "?", "~",    "$I\n",     "G1 X1Y\n", "\x18", "$X\n",      "?", "G38.2 Z-90 F50\n", "?",
};

std::string script_text() {
  std::string all;
  for (const auto& s : kScript) all += s;
  return all;
}

// What the simulator answers in process, read whole per call; each
// chunk's replies are read until a read times out.
std::string in_process_conversation() {
  auto sim = Simulated::create(1.0, std::make_shared<ManualClock>(false));
  auto h = std::move(*sim->split());
  std::string out;
  char buf[4096];
  auto drain = [&] {
    for (;;) {
      auto n = h.reader->read(buf);
      if (!n || *n == 0) return;
      out.append(buf, *n);
    }
  };
  drain();
  for (const auto& chunk : kScript) {
    EXPECT_TRUE(h.writer->write_all(chunk));
    drain();
  }
  return out;
}

// Reads `count` bytes, `chunk` at a time, retrying time-outs for a while.
std::string read_count(cnc_controller::transport::Reader& r, std::size_t count, std::size_t chunk) {
  std::string got;
  std::vector<char> buf(chunk);
  for (int idle = 0; got.size() < count && idle < 100;) {
    auto n = r.read(std::span<char>(buf.data(), std::min(chunk, count - got.size())));
    if (!n || *n == 0) {
      ++idle;
      continue;
    }
    idle = 0;
    got.append(buf.data(), *n);
  }
  return got;
}

TEST(PtyBridge, ATerminalSeesTheInProcessConversationByteForByte) {
  const std::string expected = in_process_conversation();
  ASSERT_NE(expected.find("ALARM:3"), std::string::npos);  // the reset hit a queued move
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    auto bridge = PtyBridge::open(Simulated::create(1.0, std::make_shared<ManualClock>(false)));
    ASSERT_TRUE(bridge) << bridge.error().report();
    auto port = serial::Serial::open({.path = (*bridge)->device(), .baud_rate = 115200});
    ASSERT_TRUE(port) << port.error().message;
    Halves h = std::move(*(*port)->split());
    for (const auto& bytes : kScript) ASSERT_TRUE(h.writer->write_all(bytes));
    EXPECT_EQ(read_count(*h.reader, expected.size(), chunk), expected) << "reads of " << chunk;
    // Nothing more follows.
    char extra[16];
    auto more = h.reader->read(extra);
    EXPECT_FALSE(more) << "unexpected " << std::string(extra, more ? *more : 0);
  }
}

TEST(PtyBridge, OutputWaitsForAProgramToOpenTheTerminal) {
  auto bridge = PtyBridge::open(Simulated::create(1.0, std::make_shared<ManualClock>(false)));
  ASSERT_TRUE(bridge);
  // First connection: the banner; it closes; the next one continues the same machine.
  {
    auto port = serial::Serial::open({.path = (*bridge)->device()});
    ASSERT_TRUE(port);
    Halves h = std::move(*(*port)->split());
    EXPECT_EQ(read_count(*h.reader, 28, 64), "\r\nGrbl 1.1h ['$' for help]\r\n");
    ASSERT_TRUE(h.writer->write_all("$10=2\n"));
    EXPECT_EQ(read_count(*h.reader, 4, 64), "ok\r\n");
  }
  auto port = serial::Serial::open({.path = (*bridge)->device()});
  ASSERT_TRUE(port);
  Halves h = std::move(*(*port)->split());
  ASSERT_TRUE(h.writer->write_all("$$\n"));
  std::string listing = read_count(*h.reader, 200, 64);
  EXPECT_NE(listing.find("$10=2\r\n"), std::string::npos) << listing;
}

TEST(PtyBridge, SocatThroughTheToolSeesTheSameConversation) {
  const std::string expected = in_process_conversation();
  auto dir = test_support::temp_folder("sim-pty");
  const std::string link = (dir / "grbl").string();
  test_support::ChildProcess tool({VANTREL_SIMULATOR_PTY, "--time-scale", "0", "--link", link},
                                 (dir / "device").string());
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(link); }));

  const std::string script = (dir / "script").string();
  const std::string reply = (dir / "reply").string();
  std::ofstream(script, std::ios::binary) << script_text();
  // socat sends the script and copies what comes back, until a quiet second
  // after its input ended.
  test_support::ChildProcess socat(
      {"sh", "-c", "socat -t 1 - FILE:" + link + ",raw,echo=0 <" + script + " >" + reply});
  ASSERT_TRUE(socat.started());
  EXPECT_EQ(socat.wait(), 0);
  std::ifstream in(reply, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), expected);
  tool.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace simulator
