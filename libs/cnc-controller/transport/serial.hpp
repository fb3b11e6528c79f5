#pragma once
// Serial ports: opening one with its line settings, and listing the ports of
// this computer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cnc-controller/transport/transport.hpp"

namespace cnc_controller::transport::serial {

struct SerialOptions {
  std::string path;
  // 0 is passed on unchanged; what it does is the platform's business.
  std::uint32_t baud_rate = 115200;
  bool rtscts = false;
  std::optional<bool> dtr;  // DTR level to set after opening
  std::optional<bool> rts;  // RTS level to set after opening
};

// Reads and writes wait at most this long.
inline constexpr std::chrono::milliseconds kSerialTimeout{100};

class Serial final : public Transport {
 public:
  // 8 data bits, no parity, one stop bit, RTS/CTS or no flow control, raw
  // bytes. Any baud rate the driver accepts works (250000 included).
  static IoResult<std::unique_ptr<Serial>> open(const SerialOptions& options);

  ~Serial() override;
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // The reader is a duplicate of the open port, the writer the port itself.
  IoResult<Halves> split() override;

  // The baud rate the driver holds now (for checks of odd rates).
  IoResult<std::uint32_t> baud_rate() const;

 private:
  explicit Serial(int fd) : fd_(fd) {}
  int fd_;
};

// Setting the modem lines after opening. Kept apart from the port so the order
// of waits and line changes can be checked without a device.
class LineControl {
 public:
  virtual ~LineControl() = default;
  virtual IoResult<void> set_dtr(bool level) = 0;
  virtual IoResult<void> set_rts(bool level) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// With no level given nothing happens; otherwise: wait 100 ms, DTR if given,
// RTS if given, wait 100 ms. The first failure is returned.
IoResult<void> apply_line_levels(LineControl& lines, std::optional<bool> dtr,
                                 std::optional<bool> rts);

// ---- Port listing --------------------------------------------------------

struct UsbInfo {
  std::optional<std::string> manufacturer;
  friend bool operator==(const UsbInfo&, const UsbInfo&) = default;
};

struct PortInfo {
  std::string path;
  std::optional<UsbInfo> usb;  // present only for a USB serial device
  bool bluetooth = false;
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// A port as the platform's device layer reports it.
enum class PortType { Usb, Pci, Bluetooth, Unknown };
struct FoundPort {
  std::string path;
  PortType type = PortType::Unknown;
  std::optional<std::string> manufacturer;  // USB only
};

// One serial service of the I/O registry: whether one of its ancestors
// conforms to a Bluetooth class, and its two device paths.
struct SerialService {
  bool bluetooth_ancestry = false;
  std::optional<std::string> callout;
  std::optional<std::string> dialin;
};

// True when the class names an ancestor conforms to include a Bluetooth
// device or Bluetooth serial client.
bool is_bluetooth_class(std::span<const std::string> conforming_classes);

// Both paths (call-out and dial-in) of every service with Bluetooth ancestry.
std::set<std::string> bluetooth_paths(std::span<const SerialService> services);

// The ports in the order found: USB ports carry their manufacturer, and a port
// is Bluetooth when typed so or when its path is in `bluetooth`.
std::vector<PortInfo> describe_ports(std::span<const FoundPort> found,
                                     const std::set<std::string>& bluetooth);

// Linux: the serial ports below a /sys/class/tty folder, as device paths in
// `dev_dir`. Virtual terminals and unused on-board UART slots are left out;
// rfcomm ports count as Bluetooth.
IoResult<std::vector<FoundPort>> scan_sys_class_tty(const std::filesystem::path& sys_class_tty,
                                                    const std::string& dev_dir = "/dev");

// Linux: virtual serial ports, the symbolic links directly in `dev_dir` whose
// own target is a pseudo-terminal `pts_dir`/<number> that exists (what
// `socat pty,link=/dev/ttyV0` or a simulator makes). Links that reach a
// terminal only through /proc, such as /dev/stdin, are not serial ports and
// are left out. A folder that cannot be read gives none.
std::vector<FoundPort> scan_pty_links(const std::filesystem::path& dev_dir = "/dev",
                                      const std::filesystem::path& pts_dir = "/dev/pts");

// The serial ports of this computer.
IoResult<std::vector<PortInfo>> list_ports();

}  // namespace cnc_controller::transport::serial
