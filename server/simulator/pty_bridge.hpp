#pragma once
// Puts a transport (normally the simulated machine) behind a pseudo-terminal,
// so that a terminal program, socat or the server's own serial transport can
// talk to it as to a machine on a serial port.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cnc-controller/transport/transport.hpp"
#include "support/error.hpp"

namespace simulator {

class PtyBridge {
 public:
  // Opens a pseudo-terminal in raw mode and starts copying bytes both ways.
  // Output waits in the transport while no program has the terminal open.
  static support::Result<std::unique_ptr<PtyBridge>> open(
      std::unique_ptr<cnc_controller::transport::Transport> transport);

  ~PtyBridge();  // stops copying and closes the transport
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  // The terminal device to open, such as /dev/pts/3.
  const std::string& device() const { return device_; }

 private:
  PtyBridge(int master, std::string device, cnc_controller::transport::Halves halves);
  void to_terminal();
  void from_terminal();
  bool terminal_open() const;

  int master_;
  std::string device_;
  cnc_controller::transport::Halves halves_;
  std::atomic<bool> stop_{false};
  std::thread to_terminal_;
  std::thread from_terminal_;
};

}  // namespace simulator
