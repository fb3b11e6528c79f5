// macOS: serial ports from the I/O registry.
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOBSD.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

#include <array>

#include "cnc-controller/transport/serial.hpp"

namespace cnc_controller::transport::serial {
namespace {

// Copies the property out as UTF-8. A property that is missing, is not a string, or does not fit
// in 1024 bytes with its terminator gives nullopt.
std::optional<std::string> string_property(io_registry_entry_t entry, CFStringRef key) {
  CFTypeRef value = IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    std::array<char, 1024> buf{};
    if (CFStringGetCString(static_cast<CFStringRef>(value), buf.data(), buf.size(), kCFStringEncodingUTF8))
      out = std::string(buf.data());
  }
  // The create call hands this function a reference, so each path past the null check has to come
  // through here.
  CFRelease(value);
  return out;
}

// What the ancestors of a serial service say about it.
struct Ancestry {
  PortType type = PortType::Unknown;
  std::optional<std::string> manufacturer;
  bool bluetooth = false;
};

// Climbs the service plane from the serial service, holding one reference at a time and giving it
// up once the next parent is known.
Ancestry walk_parents(io_object_t service) {
  Ancestry a;
  io_registry_entry_t current = service;
  // The loop releases `current` in each round, the first time the caller's own object. Without
  // this extra retain, the release in list_ports would be one too many.
  IOObjectRetain(current);
  for (;;) {
    io_registry_entry_t parent = 0;
    const kern_return_t kr = IORegistryEntryGetParentEntry(current, kIOServicePlane, &parent);
    IOObjectRelease(current);
    // Running out of parents is the normal end of the climb; `current` has been released by now.
    if (kr != KERN_SUCCESS) break;
    std::vector<std::string> classes;
    for (const char* name : {"IOBluetoothDevice", "IOBluetoothSerialClient"})
      if (IOObjectConformsTo(parent, name)) classes.emplace_back(name);
    if (is_bluetooth_class(classes)) a.bluetooth = true;
    // The nearest bus wins and later ones are ignored: a USB adapter whose host controller sits on
    // PCI stays Usb.
    if (a.type == PortType::Unknown) {
      if (IOObjectConformsTo(parent, "IOUSBHostDevice") || IOObjectConformsTo(parent, "IOUSBDevice")) {
        a.type = PortType::Usb;
        a.manufacturer = string_property(parent, CFSTR("USB Vendor Name"));
      } else if (IOObjectConformsTo(parent, "IOPCIDevice")) {
        a.type = PortType::Pci;
      }
    }
    current = parent;
  }
  // Only a port with no USB or PCI ancestor gets this type, while the `bluetooth` flag stands in
  // either case.
  if (a.bluetooth && a.type == PortType::Unknown) a.type = PortType::Bluetooth;
  return a;
}

}  // namespace

IoResult<std::vector<PortInfo>> list_ports() {
  CFMutableDictionaryRef matching = IOServiceMatching(kIOSerialBSDServiceValue);
  if (matching == nullptr) return io_fail(ErrorKind::Other, "cannot match serial services");
  io_iterator_t services = 0;
  // The call takes over `matching`.
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, matching, &services) != KERN_SUCCESS)
    return io_fail(ErrorKind::Other, "cannot list the serial services");
  std::vector<FoundPort> found;
  std::vector<SerialService> registry;
  while (io_object_t service = IOIteratorNext(services)) {
    SerialService s;
    s.callout = string_property(service, CFSTR(kIOCalloutDeviceKey));
    s.dialin = string_property(service, CFSTR(kIODialinDeviceKey));
    const Ancestry a = walk_parents(service);
    s.bluetooth_ancestry = a.bluetooth;
    // A service with both a callout and a dial-in path adds two ports that share type and
    // manufacturer.
    for (const auto& path : {s.callout, s.dialin})
      if (path) found.push_back(FoundPort{*path, a.type, a.manufacturer});
    registry.push_back(std::move(s));
    IOObjectRelease(service);
  }
  IOObjectRelease(services);
  return describe_ports(found, bluetooth_paths(registry));
}

}  // namespace cnc_controller::transport::serial

#endif
