/*
 * Finds the serial ports of a Linux computer and turns them into the descriptions shown to
 * callers. scan_sys_class_tty reads the tty class folder and has classify climb the device tree to
 * learn how each port is attached; scan_pty_links adds links to pseudo-terminals. list_ports joins
 * both results and passes them through describe_ports. The Bluetooth helpers at the top work on
 * plain data, without touching a device. Both scans sort by name, because a directory is read in
 * no fixed order.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "cnc-controller/transport/serial.hpp"

namespace cnc_controller::transport::serial {
namespace fs = std::filesystem;

// Names must match whole and in the same case; an empty list gives false.
bool is_bluetooth_class(std::span<const std::string> conforming_classes) {
  return std::ranges::any_of(conforming_classes, [](const std::string& c) {
    return c == "IOBluetoothDevice" || c == "IOBluetoothSerialClient";
  });
}

std::set<std::string> bluetooth_paths(std::span<const SerialService> services) {
  std::set<std::string> paths;
  for (const auto& s : services) {
    if (!s.bluetooth_ancestry) continue;
    if (s.callout) paths.insert(*s.callout);
    if (s.dialin) paths.insert(*s.dialin);
  }
  return paths;
}

std::vector<PortInfo> describe_ports(std::span<const FoundPort> found,
                                     const std::set<std::string>& bluetooth) {
  std::vector<PortInfo> out;
  out.reserve(found.size());
  for (const auto& f : found) {
    PortInfo p;
    p.path = f.path;
    // `usb` is set even when the manufacturer is unknown, so its presence alone tells that the
    // port is USB.
    if (f.type == PortType::Usb) p.usb = UsbInfo{f.manufacturer};
    p.bluetooth = f.type == PortType::Bluetooth || bluetooth.contains(f.path);
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The first line of a sysfs attribute, or none when it cannot be read.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file gives an empty string, which differs from the nullopt of an unreadable one.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  // Just the link's last name counts: a target ending in bus/usb gives "usb". Without such a link
  // the result is empty and classify goes on to the parent.
  auto target = fs::read_symlink(device / "subsystem", ec);
  if (ec) return {};
  return target.filename().string();
}

FoundPort classify(const fs::path& device, std::string path) {
  FoundPort port{std::move(path), PortType::Unknown, std::nullopt};
  std::error_code ec;
  // `device` is itself a symbolic link, so it is resolved first; otherwise parent_path would climb
  // the class folder instead of the device tree.
  fs::path at = fs::canonical(device, ec);
  if (ec) return port;
  // The nearest match wins. A USB adapter usually hangs below a PCI controller, and climbing
  // upwards meets the USB device before the controller.
  for (int depth = 0; depth < 32 && !at.empty(); ++depth) {
    const std::string sub = subsystem_of(at);
    // A USB interface such as 1-2:1.0 also has the subsystem "usb" but no idVendor. The climb then
    // goes on to the device 1-2, where the manufacturer is kept.
    if (sub == "usb" && fs::exists(at / "idVendor", ec)) {
      port.type = PortType::Usb;
      port.manufacturer = attribute(at / "manufacturer");
      return port;
    }
    if (sub == "bluetooth") {
      port.type = PortType::Bluetooth;
      return port;
    }
    if (sub == "pci") {
      port.type = PortType::Pci;
      return port;
    }
    fs::path parent = at.parent_path();
    // The root folder is its own parent, which ends the climb.
    if (parent == at) break;
    at = std::move(parent);
  }
  return port;
}

}  // namespace

IoResult<std::vector<FoundPort>> scan_sys_class_tty(const fs::path& root, const std::string& dev_dir) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "cannot list " + root.string()));
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);

  std::vector<FoundPort> ports;
  for (const auto& name : names) {
    const fs::path tty = root / name;
    std::string path = dev_dir + "/" + name;
    // Comes before the device check, so an rfcomm port is kept even without a device link.
    if (name.starts_with("rfcomm")) {
      ports.push_back(FoundPort{std::move(path), PortType::Bluetooth, std::nullopt});
      continue;
    }
    // Virtual terminals, pseudo-terminals and the console have no device.
    if (!fs::exists(tty / "device", ec)) continue;
    // On-board UART slots without hardware report type 0 (unknown port).
    if (auto type = attribute(tty / "type"); type && *type == "0") continue;
    ports.push_back(classify(tty / "device", std::move(path)));
  }
  return ports;
}

std::vector<FoundPort> scan_pty_links(const fs::path& dev_dir, const fs::path& pts_dir) {
  std::error_code ec;
  fs::directory_iterator it(dev_dir, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (const auto& entry : it) {
    if (entry.is_symlink(ec)) names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  const fs::path terminals = pts_dir.lexically_normal();
  std::vector<FoundPort> ports;
  for (const auto& name : names) {
    const fs::path link = dev_dir / name;
    // Reads one link only and does not follow further ones. /dev/stdin therefore yields a path
    // under /proc, which fails the folder comparison below.
    fs::path target = fs::read_symlink(link, ec);
    if (ec) continue;
    if (target.is_relative()) target = dev_dir / target;
    // Works on the text alone: with /dev as the folder, "./pts/../pts/3" becomes /dev/pts/3.
    // `terminals` is normalised the same way so the two can be compared.
    target = target.lexically_normal();
    const std::string number = target.filename().string();
    // The empty check is needed because all_of accepts an empty string, which is the file name of
    // a target written as "/dev/pts/".
    if (target.parent_path() != terminals || number.empty() ||
        !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!fs::exists(target, ec)) continue;  // the terminal's program has gone
    ports.push_back(FoundPort{link.string(), PortType::Unknown, std::nullopt});
  }
  return ports;
}

#if !defined(__APPLE__)
IoResult<std::vector<PortInfo>> list_ports() {
  // An unreadable class folder fails the whole listing, whereas an unreadable /dev merely adds no
  // links.
  auto found = scan_sys_class_tty("/sys/class/tty");
  if (!found) return std::unexpected(found.error());
  std::ranges::move(scan_pty_links(), std::back_inserter(*found));
  // rfcomm ports are typed Bluetooth already; there is no dial-in twin here.
  return describe_ports(*found, {});
}
#endif

}  // namespace cnc_controller::transport::serial
