/*
 * Checks the port listing against folders built for the purpose, so that the results do not depend
 * on the hardware present. FakeSysfs lays out a device tree and a tty class folder for
 * scan_sys_class_tty, and a second scratch folder plays the part of /dev for scan_pty_links. The
 * Bluetooth rules are tested on plain values. Only the last test looks at the real computer, and
 * it therefore checks little more than that listing works.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cnc-controller/transport/child_process_for_tests.hpp"
#include "cnc-controller/transport/serial.hpp"

namespace cnc_controller::transport::serial {
namespace {

namespace fs = std::filesystem;

// A small copy of the sysfs layout: devices with subsystem links and the tty
// class folder pointing at them.
class FakeSysfs {
 public:
  // The bus folders stay empty: the scan uses only the last name of a subsystem link, not what it
  // points to.
  FakeSysfs() : root_(test_support::temp_folder("sysfs")) {
    fs::create_directories(root_ / "bus/usb");
    fs::create_directories(root_ / "bus/usb-serial");
    fs::create_directories(root_ / "bus/pci");
    fs::create_directories(root_ / "bus/platform");
    fs::create_directories(root_ / "bus/bluetooth");
    fs::create_directories(root_ / "class/tty");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links between
  // devices do no harm here.
  ~FakeSysfs() { fs::remove_all(root_); }

  // `rel` may name a folder whose parents do not exist yet; those are created without a subsystem
  // link. Calling this twice for one device throws, because the link is already there.
  fs::path device(const std::string& rel, const std::string& subsystem) {
    fs::path d = root_ / "devices" / rel;
    fs::create_directories(d);
    fs::create_directory_symlink(root_ / "bus" / subsystem, d / "subsystem");
    return d;
  }
  // The newline matches how sysfs ends its values, so the trimming of attributes is exercised too.
  static void attr(const fs::path& dir, const std::string& name, const std::string& value) {
    std::ofstream(dir / name) << value << "\n";
  }
  // Without a device the entry looks like a virtual terminal, which the scan leaves out unless its
  // name starts with "rfcomm".
  fs::path tty(const std::string& name, const fs::path& device = {}) {
    fs::path t = root_ / "class/tty" / name;
    fs::create_directories(t);
    if (!device.empty()) fs::create_directory_symlink(device, t / "device");
    return t;
  }
  fs::path tty_class() const { return root_ / "class/tty"; }

 private:
  fs::path root_;
};

// Covers nine tty entries, of which six must be listed: ttyS0 goes because its type is 0, and tty1
// and ptmx because they have no device.
TEST(PortListing, LinuxTtyClassGivesTypesAndManufacturers) {
  FakeSysfs sys;
  auto pci = sys.device("pci0000:00/0000:00:14.0", "pci");
  auto ftdi = sys.device("pci0000:00/0000:00:14.0/usb1/1-1", "usb");
  FakeSysfs::attr(ftdi, "idVendor", "0403");
  FakeSysfs::attr(ftdi, "manufacturer", "FTDI");
  // The climb starts at a "usb-serial" device, passes 1-1:1.0, which has no subsystem link, and
  // reaches 1-1, where idVendor and "FTDI" are found.
  sys.tty("ttyUSB0", sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial"));
  auto bare = sys.device("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  FakeSysfs::attr(bare, "idVendor", "2341");  // reports no manufacturer
  // The device link leads to a USB interface without idVendor, so this port is recognised only if
  // the climb goes on to 1-2.
  sys.tty("ttyACM0", sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb"));
  // Type 4 is kept and type 0 on the next line is dropped, although both entries have a device.
  FakeSysfs::attr(sys.tty("ttyS4", sys.device("pci0000:00/0000:00:16.3", "pci")), "type", "4");
  FakeSysfs::attr(sys.tty("ttyS0", sys.device("platform/serial8250", "platform")), "type", "0");
  // Has no type attribute at all, which must not count as type 0. No known bus lies above it, so
  // it stays Unknown.
  sys.tty("ttyAMA0", sys.device("platform/fe201000.serial", "platform"));
  sys.tty("ttyBT0", sys.device("virtual/bluetooth/hci0/hci0:11", "bluetooth"));
  sys.tty("rfcomm0");
  sys.tty("tty1");  // a virtual terminal: no device
  sys.tty("ptmx");
  (void)pci;

  auto found = scan_sys_class_tty(sys.tty_class(), "/dev");
  ASSERT_TRUE(found) << found.error().message;
  auto ports = describe_ports(*found, {});
  // In name order by character code: "rfcomm0" precedes the tty names, and capital letters decide
  // the rest, as in ttyACM0 before ttyAMA0.
  const std::vector<PortInfo> expected = {
      {"/dev/rfcomm0", std::nullopt, true},
      {"/dev/ttyACM0", UsbInfo{std::nullopt}, false},
      {"/dev/ttyAMA0", std::nullopt, false},
      {"/dev/ttyBT0", std::nullopt, true},
      {"/dev/ttyS4", std::nullopt, false},
      {"/dev/ttyUSB0", UsbInfo{"FTDI"}, false},
  };
  EXPECT_EQ(ports, expected);
}

TEST(PortListing, LinksToPseudoTerminalsAreVirtualSerialPorts) {
  const fs::path dev = test_support::temp_folder("dev");
  fs::create_directories(dev / "pts");
  // Ordinary files can stand in for terminals because the scan checks only the target's folder,
  // its name and that it exists.
  std::ofstream(dev / "pts/3") << "";
  std::ofstream(dev / "pts/7") << "";
  std::ofstream(dev / "pts/ptmx") << "";
  std::ofstream(dev / "ttyS0") << "";
  fs::create_symlink(dev / "pts/3", dev / "ttyV0");            // absolute, as socat makes it
  fs::create_symlink("pts/7", dev / "ttyV1");                  // relative to the folder
  // Normalises to pts/3, the same terminal as ttyV0. Both links are expected in the result, since
  // the scan lists links and does not merge those that share a terminal.
  fs::create_symlink("./pts/../pts/3", dev / "grbl");          // any name, any spelling
  fs::create_symlink("/proc/self/fd/0", dev / "stdin");        // a terminal only through /proc
  fs::create_symlink(dev / "pts/9", dev / "ttyGone");          // its program has gone
  fs::create_symlink(dev / "pts/ptmx", dev / "ttyMaster");     // not a numbered terminal
  fs::create_symlink(dev / "ttyS0", dev / "ttyAlias");         // a link, but not to a terminal
  fs::create_symlink(dev / "pts", dev / "terminals");          // the folder itself

  auto found = scan_pty_links(dev, dev / "pts");
  std::vector<std::string> paths;
  for (const auto& p : found) {
    EXPECT_EQ(p.type, PortType::Unknown) << p.path;
    paths.push_back(p.path);
  }
  // Three of the eight links remain, sorted by link name and not by terminal number. The paths are
  // those of the links, not of their targets.
  EXPECT_EQ(paths, (std::vector<std::string>{(dev / "grbl").string(), (dev / "ttyV0").string(),
                                             (dev / "ttyV1").string()}));
  EXPECT_TRUE(scan_pty_links(dev / "missing", dev / "pts").empty());
  fs::remove_all(dev);
}

// Unlike scan_pty_links, which gives an empty list for a missing folder, this scan must fail and
// name the folder in its message.
TEST(PortListing, AMissingTtyClassIsAnError) {
  auto found = scan_sys_class_tty("/nonexistent/class/tty");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("/nonexistent/class/tty"), std::string::npos);
}

TEST(PortListing, RegistryRulesMarkBluetoothPortsByClassAndPath) {
  // The fourth case shows that neither a longer name nor a lower-case one counts, and the last
  // that no classes means no Bluetooth.
  struct ClassCase {
    std::vector<std::string> classes;
    bool bluetooth;
  } class_cases[] = {
      {{"IOService", "IOBluetoothDevice"}, true},
      {{"IOBluetoothSerialClient"}, true},
      {{"IOUSBHostDevice", "IOService"}, false},
      {{"IOBluetoothDeviceX", "bluetooth"}, false},
      {{}, false},
  };
  for (const auto& c : class_cases) EXPECT_EQ(is_bluetooth_class(c.classes), c.bluetooth);

  const std::vector<SerialService> services = {
      {true, "/dev/cu.Headset", "/dev/tty.Headset"},
      {false, "/dev/cu.usbserial-10", "/dev/tty.usbserial-10"},
      {true, std::nullopt, "/dev/tty.OnlyDialIn"},
  };
  // The second service adds nothing, as it has no Bluetooth ancestry; the third adds its single
  // path. That makes three paths in the set.
  const auto bt = bluetooth_paths(services);
  EXPECT_EQ(bt, (std::set<std::string>{"/dev/cu.Headset", "/dev/tty.Headset", "/dev/tty.OnlyDialIn"}));

  // Both Headset ports are untyped and become Bluetooth through the path set, while Radio is not
  // in the set and counts by its type alone. The input is deliberately unsorted: describe_ports
  // must keep its order.
  const std::vector<FoundPort> found = {
      {"/dev/cu.usbserial-10", PortType::Usb, "Silicon Labs"},
      {"/dev/tty.Headset", PortType::Unknown, std::nullopt},  // dial-in twin
      {"/dev/cu.Headset", PortType::Unknown, std::nullopt},
      {"/dev/cu.Radio", PortType::Bluetooth, std::nullopt},
      {"/dev/cu.pci", PortType::Pci, std::nullopt},
      {"/dev/cu.usbmodem1", PortType::Usb, std::nullopt},
  };
  const std::vector<PortInfo> expected = {
      {"/dev/cu.usbserial-10", UsbInfo{"Silicon Labs"}, false},
      {"/dev/tty.Headset", std::nullopt, true},
      {"/dev/cu.Headset", std::nullopt, true},
      {"/dev/cu.Radio", std::nullopt, true},
      {"/dev/cu.pci", std::nullopt, false},
      {"/dev/cu.usbmodem1", UsbInfo{std::nullopt}, false},
  };
  EXPECT_EQ(describe_ports(found, bt), expected);
}

// An empty list passes, so the test also holds on a computer without serial ports.
TEST(PortListing, ThisComputersListIsReadable) {
  auto ports = list_ports();
  ASSERT_TRUE(ports) << ports.error().message;
  for (const auto& p : *ports) EXPECT_TRUE(p.path.starts_with("/dev/")) << p.path;
}

}  // namespace
}  // namespace cnc_controller::transport::serial
