#pragma once
// One open machine connection runs on two operating-system threads of its own:
// the controller thread owns the controller and the writing half of the
// transport, the reader thread blocks on the reading half. They share one
// bounded channel of inputs and a stop flag. The machine-service actor talks to
// the controller thread only through a `Link` and reads the controller's state
// only through the shared `Snapshot`; everything the controller produces comes
// back to the actor through `on_output`.
//
// Back-pressure never reaches the actor: a link's request fails at once when
// the channel is full, a close never waits, and a write that the peer does not
// take is retried in steps of at most 100 ms (the transports' write time-out)
// for as long as the connection is not asked to close. A slow peer therefore
// slows the run without ending it, and a stalled one still lets the
// connection close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/transport/transport.hpp"
#include "server/native/guard.hpp"
#include "server/runtime/mpsc.hpp"

namespace native::controller {

using cnc_controller::controller::Command;
using cnc_controller::controller::Controller;
namespace transport = cnc_controller::transport;

inline constexpr std::size_t kChannelCapacity = 1024;
inline constexpr std::size_t kReadBufferSize = 4096;
// Received bytes without a line feed beyond this are dropped up to the next
// line feed, so a peer that never ends its lines cannot grow the buffer.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

namespace guarding {
struct None {};
struct Command {
  std::string name;
};
struct Write {
  std::string text;
};
}  // namespace guarding
using Guard = std::variant<guarding::None, guarding::Command, guarding::Write>;

// What the requester wants back when a request is refused; opaque here, the
// hub puts its request origin in it and reads it back from `Refused`.
using Reply = std::shared_ptr<void>;

struct ControllerRequest {
  Guard guard;
  std::vector<Command> commands;
  Reply reply;
};

namespace input {
struct Data {
  std::string bytes;
};
struct Request {
  std::unique_ptr<ControllerRequest> request;
};
struct Close {};
struct ReadFailed {
  std::optional<transport::IoError> error;  // none: end of stream
};
}  // namespace input
using Input = std::variant<input::Data, input::Request, input::Close, input::ReadFailed>;

namespace output {
struct Event {
  cnc_controller::controller::Event event;
};
struct Refused {
  Reply reply;
  guard::Refusal code;
};
struct Closed {
  std::optional<transport::IoError> error;  // none when the close was asked for
};
}  // namespace output
using Output = std::variant<output::Event, output::Refused, output::Closed>;

// Takes what one step of the controller thread produced (the events of a
// reply line, say), in order, so that they are handed on with one wake of
// whoever waits for them. The outputs may be moved from; the span lasts for
// the call only.
using OnOutput = std::function<void(std::span<Output>)>;

// A copy of the controller's state for the hub.
struct Snapshot {
  cnc_controller::state::MachineState state;
  cnc_controller::sender::SenderReport sender;
  cnc_controller::sender::FeederReport feeder;
  std::uint64_t line_running = 0;
  bool all_acknowledged = true;
  guard::Workflow workflow = guard::Workflow::idle;
  bool homing_active = false;
  bool homed = false;
  // The questions of the controller's greeting are answered, or overdue. A
  // snapshot made without a controller has nothing to wait for.
  bool greeting_answered = true;
  bool greeting_overdue = false;
};

// The snapshot as the controller thread and the actor share it.
class SharedSnapshot {
 public:
  explicit SharedSnapshot(Snapshot initial) : value_(std::move(initial)) {}
  Snapshot copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Runs `look` on the snapshot in place, under the lock: for a few of its
  // fields, without a copy of the whole. `look` must not reach this snapshot
  // again.
  template <class Look>
  decltype(auto) read(Look&& look) const {
    std::lock_guard lock(mutex_);
    return look(static_cast<const Snapshot&>(value_));
  }
  void replace(Snapshot next) {
    std::lock_guard lock(mutex_);
    std::swap(value_, next);
  }
  // Copies the controller's state over the one held, in the room it has.
  void refresh(const Controller& controller);

 private:
  mutable std::mutex mutex_;
  Snapshot value_;
};

Snapshot snapshot_of(const Controller& controller);
// The same, written over `into`.
void snapshot_into(Snapshot& into, const Controller& controller);
guard::Workflow workflow_of(const Controller& controller);

// What sending a request over a link came to.
enum class RequestOutcome : std::uint8_t {
  sent,
  full,  // the controller thread has 1024 inputs waiting; nothing was queued
  gone,  // the controller thread has ended
};

// Flags shared by a connection's two threads and its links.
struct Flags {
  std::atomic<bool> stop{false};             // set by the controller thread as it ends
  std::atomic<bool> close_requested{false};  // set by Link::close, or when the last link goes
  // Links and the connection itself; the reader's sending side does not count,
  // so dropping every link ends the connection.
  std::atomic<int> holders{0};
};

class Link {
 public:
  virtual ~Link() = default;
  // Never waits.
  virtual RequestOutcome request(std::unique_ptr<ControllerRequest> request) = 0;
  // Asks the connection to end; never waits. The controller thread sees it
  // within one write step (at most 100 ms) even while the peer takes nothing.
  virtual void close() = 0;
  // Asks the connection to end once the requests sent before it are done and
  // their bytes written; never waits. Where it cannot queue behind them, it
  // ends the connection as `close` does.
  virtual void close_after_sent() { close(); }
};

// The sending side of a connection, with the controller thread.
class Connection {
 public:
  Connection(rt::mpsc::Sender<Input> sender, std::shared_ptr<Flags> flags, std::thread thread);
  ~Connection();  // detaches the controller thread, which ends by itself
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = delete;

  std::unique_ptr<Link> link() const;
  // Waits for the controller thread to end (tests and benchmarks only; the
  // actor never joins it).
  void join();

 private:
  rt::mpsc::Sender<Input> sender_;
  std::shared_ptr<Flags> flags_;
  std::thread thread_;
};

std::thread spawn_reader(std::unique_ptr<transport::Reader> reader, rt::mpsc::Sender<Input> sender,
                         std::shared_ptr<Flags> flags);

std::thread spawn(Controller controller, std::unique_ptr<transport::Writer> writer,
                  rt::mpsc::Receiver<Input> receiver, std::shared_ptr<SharedSnapshot> snapshot,
                  std::thread reader, std::shared_ptr<Flags> flags, OnOutput on_output);

// Writes the controller's queued output in one piece, then flushes the writer
// once when something was written. A write or flush that times out is tried
// again while `cancel` (when given) stays false; a set `cancel` ends it with an
// error of kind Interrupted. The first other error is returned; what was
// queued is dropped.
transport::IoResult<void> flush(Controller& controller, transport::Writer& writer,
                                const std::atomic<bool>* cancel = nullptr);

// A started connection: the link for the hub, the snapshot, and the
// connection that owns the controller thread.
struct Started {
  Connection connection;
  std::shared_ptr<SharedSnapshot> snapshot;
};

// Splits the transport, makes the channel and starts both threads with a
// controller built from `tool_change`. A failed split starts nothing.
transport::IoResult<Started> start(std::unique_ptr<transport::Transport> transport,
                                   cnc_controller::toolchange::Config tool_change, OnOutput on_output);

}  // namespace native::controller
