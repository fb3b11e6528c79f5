#pragma once
// One driver process's session on the channel: the task that reads the
// driver's standard output and runs the state machine for each message, and
// the task that writes queued lines to its standard input until stopped.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/driver/channel/channel.hpp"
#include "server/process/child.hpp"

namespace driver::channel::session {

struct AwaitingHello {};
struct AwaitingSnapshot {
  std::string driver;
};
struct Connected {};
struct Refused {};
using Phase = std::variant<AwaitingHello, AwaitingSnapshot, Connected, Refused>;

// One step of the state machine.
Phase handle(Phase phase, const DriverChannel& channel, std::uint64_t session, wire::Inbound message,
             const rt::mpsc::Sender<std::string>& writer, const std::shared_ptr<PendingCalls>& pending);

// Reads lines until the output ends, then ends the session.
boost::asio::awaitable<void> read(process::Fd output, DriverChannel channel, rt::mpsc::Sender<std::string> writer,
                                  std::uint64_t session);
// Writes queued lines until the stop signal fires or its sender goes; then
// closes the input.
boost::asio::awaitable<void> write(process::Fd input, rt::mpsc::Receiver<std::string> queue,
                                   rt::oneshot::Receiver<bool> stop);

}  // namespace driver::channel::session
