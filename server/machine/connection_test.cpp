/*
 * Checks how the options of an open request are settled, what is remembered across opening,
 * closing and forgetting, which events a close announces and which serial ports are offered. The
 * option and port tests compare plain calls with expected values. The Remembering tests work on a
 * store bound to a temporary file and use that file's existence to tell whether a call saved.
 */
#include "server/machine/connection.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "server/machine/ports.hpp"

namespace {

namespace fs = std::filesystem;
using machine::connection::ConnectionOptions;
using machine::connection::connection_options;
using machine::connection::MachineConnection;
using machine::connection::RememberedConnection;

// A literal that does not parse fails the test with its text, then yields a null value, so the
// remaining rows still run.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ConnectionOptions, RequestValuesFallBackToTheRememberedPortOnly) {
  // Each remembered value differs from the default expected for the other port (Grbl, 115200,
  // false, none), so a fallback taken for the wrong port shows up.
  const RememberedConnection remembered{"/dev/ttyUSB0", {"Marlin", 250000, true, json::Value({{"dtr", false}})}};
  struct Case {
    const char* port;
    const char* request;
    ConnectionOptions expected;
  };
  // A baud rate of 0, -9600 or 1e10 counts as not given: on ttyUSB0 the remembered 250000 steps
  // in, on ttyUSB1 the default 115200. The text "250000" is read as a number and 9600.7 is cut to
  // 9600. For rtscts, "no" is true because it is a non-empty text, 0 is a given false, and null
  // falls back. A given pin object replaces the remembered one whole: dtr is not merged into the
  // last row.
  const Case cases[] = {
      {"/dev/ttyUSB0", "null", {"Marlin", 250000, true, json::Value({{"dtr", false}})}},
      {"/dev/ttyUSB1", "{}", {"Grbl", 115200, false, std::nullopt}},
      {"/dev/ttyUSB1", "{\"baudrate\": \"250000\"}", {"Grbl", 250000, false, std::nullopt}},
      {"/dev/ttyUSB0", "{\"baudrate\": 0}", {"Marlin", 250000, true, json::Value({{"dtr", false}})}},
      {"/dev/ttyUSB1", "{\"baudrate\": -9600}", {"Grbl", 115200, false, std::nullopt}},
      {"/dev/ttyUSB1", "{\"baudrate\": 1e10}", {"Grbl", 115200, false, std::nullopt}},
      {"/dev/ttyUSB1", "{\"baudrate\": 9600.7}", {"Grbl", 9600, false, std::nullopt}},
      {"/dev/ttyUSB0", "{\"controllerType\": \"\"}", {"Marlin", 250000, true, json::Value({{"dtr", false}})}},
      {"/dev/ttyUSB1", "{\"controllerType\": false}", {"Grbl", 115200, false, std::nullopt}},
      {"/dev/ttyUSB1", "{\"controllerType\": 1}", {"1", 115200, false, std::nullopt}},
      {"/dev/ttyUSB1", "{\"rtscts\": \"no\"}", {"Grbl", 115200, true, std::nullopt}},
      {"/dev/ttyUSB0", "{\"rtscts\": 0}", {"Marlin", 250000, false, json::Value({{"dtr", false}})}},
      {"/dev/ttyUSB0", "{\"rtscts\": null, \"pin\": {\"rts\": true}}",
       {"Marlin", 250000, true, json::Value({{"rts", true}})}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_options(c.port, parse(c.request), remembered), c.expected) << c.port << " " << c.request;
  }
}

// Gives each test a directory named after itself, so that tests do not see one another's saved
// file.
class Remembering : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::path(::testing::TempDir()) /
            ("remembered-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) /
            "vantrel-config.json";
    // Clears what an interrupted run may have left; otherwise saved() could be true before the
    // test has saved.
    fs::remove_all(path_.parent_path());
  }
  void TearDown() override { fs::remove_all(path_.parent_path()); }
  bool saved() const { return fs::exists(path_); }
  // Deleting the file leaves the store's values in memory, so a later saved() tells about the
  // calls made since.
  void unsave() const { fs::remove(path_); }

  fs::path path_;
  // Built before SetUp has given path_ its value, which is why the tests assign a new store first.
  // It must stay declared after path_, which its initializer reads.
  machine::store::ConfigStore store_{machine::store::MachineConfig{}, path_};
};

TEST_F(Remembering, NetworkMachinesKeepTheEightMostRecentOnce) {
  store_ = machine::store::ConfigStore(machine::store::MachineConfig{}, path_);
  MachineConnection memory(store_);
  const ConnectionOptions grbl{"Grbl", 115200, false, std::nullopt};
  // After the loop the list runs from m8 down to m1. Reopening m6 gives m6, m8, m7, m5, m4, m3,
  // m2, m1, still eight entries; m9 then goes in front and m1 drops off the end.
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(memory.opened("tcp://m" + std::to_string(i) + ":23", grbl));
  ASSERT_TRUE(memory.opened("tcp://m6:23", grbl));  // third in the list moves to the front
  EXPECT_EQ(memory.network_machines().front(), "tcp://m6:23");
  EXPECT_EQ(memory.network_machines().size(), 8u);
  ASSERT_TRUE(memory.opened("tcp://m9:23", grbl));  // a ninth pushes out the oldest
  const auto list = memory.network_machines();
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "tcp://m1:23"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "tcp://m6:23"), 1);

  ASSERT_TRUE(memory.opened("/dev/ttyUSB0", grbl));  // a serial port: the list stays
  EXPECT_EQ(memory.network_machines(), list);
  EXPECT_EQ(memory.remembered()->port, "/dev/ttyUSB0");
  ASSERT_TRUE(memory.opened("tcp://", grbl));  // not a network machine address
  EXPECT_EQ(memory.network_machines(), list);
}

TEST_F(Remembering, CloseForgetsOnlyItsOwnPortAndForgetAlwaysSaves) {
  store_ = machine::store::ConfigStore(machine::store::MachineConfig{}, path_);
  MachineConnection memory(store_);
  ASSERT_TRUE(memory.opened("tcp://m1:23", {"Grbl", 115200, false, std::nullopt}));
  unsave();
  // A close for another port must neither forget the connection nor write the file.
  ASSERT_TRUE(memory.closed_by_client("/dev/other"));
  EXPECT_FALSE(saved());
  EXPECT_TRUE(memory.remembered());
  ASSERT_TRUE(memory.closed_by_client("tcp://m1:23"));
  EXPECT_TRUE(saved());
  EXPECT_FALSE(memory.remembered());
  EXPECT_EQ(memory.network_machines().size(), 1u);  // still on offer

  unsave();
  // Nothing changes in the configuration here, yet the file must come back: forget saves without
  // checking whether it removed something.
  ASSERT_TRUE(memory.forget("/dev/never-seen"));
  EXPECT_TRUE(saved());
  ASSERT_TRUE(memory.forget("tcp://m1:23"));
  EXPECT_TRUE(memory.network_machines().empty());
}

TEST(ClosedAnnouncements, CloseThenChange) {
  // The order matters as well as the content, so the two events are checked by index.
  const auto events = machine::connection::closed_announcements("/dev/ttyUSB0");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "serialport:close");
  EXPECT_EQ(events[1].event, "serialport:change");
  for (const auto& e : events) EXPECT_EQ(e.payload, json::Value({{"inuse", false}, {"port", "/dev/ttyUSB0"}}));
}

TEST(OfferedPorts, EachDeviceOnceAsItsCalloutPathUnlessTheOpenOneUsesTheOther) {
  using machine::ports::PortInfo;
  // A lister as the transports give it on this system.
  auto lister = [] {
    // Holds a device listed under both prefixes, system names under either prefix, a name caught
    // by its suffix, a path with neither prefix, a dial-in path without a twin, and a path shorter
    // than the prefixes.
    return std::vector<PortInfo>{{"/dev/cu.usbserial-10", {}, false},     {"/dev/tty.usbserial-10", {}, false},
                                 {"/dev/cu.Bluetooth-Incoming-Port", {}, true}, {"/dev/tty.debug-console", {}, false},
                                 {"/dev/cu.wlan-debug", {}, false},        {"/dev/cu.Phone-WirelessiAP", {}, false},
                                 {"/dev/ttyUSB0", {}, false},              {"/dev/tty.only", {}, false},
                                 {"/dev/cu", {}, false}};
  };
  auto paths = [](const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.path);
    return out;
  };
  // With no open port, tty.usbserial-10 gives way to its cu twin, while tty.only stays because no
  // /dev/cu.only is listed. The order of the input is kept.
  EXPECT_EQ(paths(machine::ports::offered(lister(), std::nullopt)),
            (std::vector<std::string>{"/dev/cu.usbserial-10", "/dev/ttyUSB0", "/dev/tty.only", "/dev/cu"}));
  // The open port is the dial-in path, so the twins swap roles and the device still appears once.
  EXPECT_EQ(paths(machine::ports::offered(lister(), "/dev/tty.usbserial-10")),
            (std::vector<std::string>{"/dev/tty.usbserial-10", "/dev/ttyUSB0", "/dev/tty.only", "/dev/cu"}));
  // An open port is offered even when its name is on the system list.
  EXPECT_EQ(paths(machine::ports::offered(lister(), "/dev/cu.wlan-debug")),
            (std::vector<std::string>{"/dev/cu.usbserial-10", "/dev/cu.wlan-debug", "/dev/ttyUSB0", "/dev/tty.only",
                                      "/dev/cu"}));
}

}  // namespace
