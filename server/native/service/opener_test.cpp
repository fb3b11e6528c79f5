/*
 * Checks how port names are routed, which of them are refused, and how options and event arguments
 * are converted. Routing is observed through a recording inner opener, path checks use real files
 * in a temporary directory, and the timeout test uses a loopback listener with a filled queue. No
 * test here needs a serial device.
 */
#include "server/native/service/opener.hpp"
#include "cnc-controller/transport/tcp.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cnc-controller/transport/loopback_for_tests.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace {

namespace fs = std::filesystem;
using native::service::ConnectionOptions;
namespace transport = cnc_controller::transport;

// An inner opener that records the names it was asked for.
struct Recorder {
  std::vector<std::string> names;
  native::service::Opener opener() {
    // The lambda captures this, so the recorder must outlive the opener made from it.
    return [this](const std::string& port, const ConnectionOptions&) -> transport::IoResult<std::unique_ptr<transport::Transport>> {
      names.push_back(port);
      return transport::io_fail(transport::ErrorKind::NotFound, "no machine at " + port);
    };
  }
};

TEST(MachineOpener, OnlyTcpNamesWithAnAddressGoOverTheNetwork) {
  Recorder inner;
  auto open = native::service::network_aware(inner.opener());
  const ConnectionOptions options{"Grbl", 115200, false, std::nullopt};
  for (const char* name : {"tcp://", "tcp:127.0.0.1:1", "simulator", "/dev/ttyUSB0"}) {
    // The recorder fails every open, so this result alone says nothing about routing; the recorded
    // names below do.
    auto r = open(name, options);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(inner.names, (std::vector<std::string>{"tcp://", "tcp:127.0.0.1:1", "simulator", "/dev/ttyUSB0"}));
  // Malformed network addresses are refused before anything is tried.
  for (const char* bad : {"tcp://127.0.0.1", "tcp://:23", "tcp://host:0", "tcp://host:99999", "tcp://a:b:23",
                          "tcp://h/x:23", "tcp://127.0.0.1:23x"}) {
    // Each address breaks a different check: no colon, empty host, port below 1, port above 65535,
    // a colon left in the host, a slash in the host, and text after the port digits.
    auto r = open(bad, options);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, transport::ErrorKind::InvalidInput) << bad;
  }
  // Still the four names from the first loop: a malformed address is not passed on to the inner
  // opener.
  EXPECT_EQ(inner.names.size(), 4u);
}

TEST(MachineOpener, SerialNamesMustBeCharacterDevices) {
  const auto dir = fs::path(::testing::TempDir()) / "opener-paths";
  fs::create_directories(dir);
  const auto file = dir / "regular";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // opener sees the file.
  std::ofstream(file) << "keep me";
  fs::create_symlink(file, dir / "link");
  auto open = native::service::machine_opener();
  const ConnectionOptions options{"Grbl", 115200, false, std::nullopt};
  for (const auto& name : {file.string(), (dir / "link").string(), dir.string(), std::string("simulator"),
                           std::string("relative/path")}) {
    // The file, the link and the directory exist but are not character devices; the last two names
    // fail earlier, for lack of a leading slash.
    auto r = open(name, options);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, transport::ErrorKind::InvalidInput) << name << ": " << r.error().message;
  }
  // Here stat itself fails, so the error is built from errno and its kind is not checked.
  auto missing = open((dir / "missing").string(), options);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "missing"));  // nothing is created
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  // Unchanged content shows that neither the direct path nor the link led to the file being
  // truncated.
  EXPECT_EQ(content, "keep me");
  fs::remove_all(dir);
}

TEST(MachineOpener, SerialChoiceFromOptions) {
  auto pin = [](const char* text) { return std::optional<json::Value>(*json::parse(text)); };
  const ConnectionOptions with_pin{"Grbl", 250000, true, pin(R"({"dtr": true, "rts": false})")};
  auto c = native::service::serial_choice("/dev/cu.usbmodem1", with_pin);
  EXPECT_EQ(c.baud_rate, 250000u);
  EXPECT_TRUE(c.rtscts);
  EXPECT_EQ(c.dtr, true);
  // This compares with a present false; an empty optional would not be equal to it.
  EXPECT_EQ(c.rts, false);
  // Same options as above, so only the path can account for the different rate.
  EXPECT_EQ(native::service::serial_choice("/dev/ttys003", with_pin).baud_rate, 0u);
  EXPECT_EQ(native::service::serial_choice("/dev/ttyS0", with_pin).baud_rate, 250000u);
  EXPECT_EQ(native::service::serial_choice("/dev/tty.usbserial", with_pin).baud_rate, 250000u);
  const ConnectionOptions text_pin{"Grbl", 9600, false, pin(R"({"dtr": "true", "rts": null})")};
  // The string "true" is not converted to a boolean. EXPECT_FALSE on an optional tests that it is
  // empty, not that it holds false.
  EXPECT_FALSE(native::service::serial_choice("/dev/ttyUSB0", text_pin).dtr);
  EXPECT_FALSE(native::service::serial_choice("/dev/ttyUSB0", text_pin).rts);
  const ConnectionOptions list_pin{"Grbl", 9600, false, pin("[true]")};
  // A pin that is valid JSON but not an object gives no level, and no key is looked up in it.
  EXPECT_FALSE(native::service::serial_choice("/dev/ttyUSB0", list_pin).dtr);
}

TEST(MachineOpener, ArgumentText) {
  const std::vector<json::Value> args = {"COM3", 5, nullptr, json::Value({{"a", 1}})};
  EXPECT_EQ(native::service::argument_text(args, 0), "COM3");
  EXPECT_EQ(native::service::argument_text(args, 1), "5");
  // A null argument and the missing one at index 4 both give an empty text, while text_of alone
  // keeps null visible as "null".
  EXPECT_EQ(native::service::argument_text(args, 2), "");
  EXPECT_EQ(native::service::argument_text(args, 3), "{\"a\":1}");
  EXPECT_EQ(native::service::argument_text(args, 4), "");
  EXPECT_EQ(native::service::text_of(nullptr), "null");
}

// A loopback listener that never accepts and whose queue is full: connection
// attempts to it are never answered.
TEST(MachineOpener, AnAddressThatDoesNotAnswerFailsWithinTheConnectTimeout) {
  test_support::LoopbackSocket listener(true, 0);
  ASSERT_GT(listener.port, 0);
  const std::string name = "tcp://" + listener.address();
  auto open = native::service::machine_opener();
  const ConnectionOptions options{"Grbl", 115200, false, std::nullopt};
  // Fill the accept queue first.
  std::vector<std::unique_ptr<transport::Transport>> held;
  // Some of these attempts may connect and others time out, and either is fine. Those that connect
  // are kept in `held`, since closing them could free the queue that the measured attempt needs
  // full.
  for (int i = 0; i < 3; ++i) {
    auto r = cnc_controller::transport::Tcp::connect_timeout(listener.address(), std::chrono::milliseconds(300));
    if (r) held.push_back(std::move(*r));
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = open(name, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, transport::ErrorKind::TimedOut) << r.error().message;
  // The open's own limit of 3 s, not the system's minutes: the upper bound
  // is for a slow, busy machine, and still half the system's two minutes.
  EXPECT_LT(took, std::chrono::seconds(60));
  // The lower bound shows that the attempt really waited and was not refused at once; it sits 100
  // ms under the 3000 ms limit to allow for timer inaccuracy.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
}

}  // namespace
