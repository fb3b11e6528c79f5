/*
 * Runs one machine connection on two threads. The reader thread turns received bytes and read
 * failures into messages on a bounded channel; the loop thread takes these together with requests
 * from links, feeds them to the Controller, writes the bytes it queued and passes its events to
 * the output callback. The Controller belongs to the loop thread, and others see it through a
 * snapshot refreshed under a mutex. A close comes as a message or a flag, and the loop's last
 * output is Closed.
 */
#include "server/native/controller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "cnc-gcode/white_space.hpp"
#include "server/logging/logging.hpp"
#include "support/utf8.hpp"

namespace native::controller {
namespace {

constexpr const char* kControllerLog = "vantrel_core::native::controller";
// Upper limit of one wait for input. An idle loop notices a close flag set without a message after
// this time at the latest.
constexpr std::int64_t kMaxWaitMs = 250;

using cnc_controller::controller::Workflow;

// Converting a double outside the target range is undefined in C++, so both ends are cut off
// first. The negated test also sends NaN to 0. As a double the maximum rounds up to 2^64, hence
// >=.
std::uint64_t saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Lines still in the planner: 15 until the controller has told us enough to
// know better (a line acknowledged and a planner count reported).
std::uint64_t planner_depth_of(const Controller& c) {
  // The report is subtracted from the maximum: with a maximum of 16 and 14 reported, 2 lines are
  // still in the planner. A report above the maximum gives 0.
  const auto& b = c.state.status.planner_blocks;
  if (c.sender.received >= 1 && b && std::isfinite(*b) && c.max_planner_blocks > 0)
    return saturating(std::max(c.max_planner_blocks - *b, 0.0));
  return 15;
}

bool all_acknowledged(const Controller& c) { return c.sender.received >= c.sender.total; }

// The last holder asks for the close through the flag and not a message, so this works with a full
// channel too.
void release_holder(Flags& flags) {
  if (--flags.holders == 0) flags.close_requested.store(true);
}

class ChannelLink final : public Link {
 public:
  ChannelLink(rt::mpsc::Sender<Input> sender, std::shared_ptr<Flags> flags)
      : sender_(std::move(sender)), flags_(std::move(flags)) {
    ++flags_->holders;
  }
  ~ChannelLink() override { release_holder(*flags_); }
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  RequestOutcome request(std::unique_ptr<ControllerRequest> request) override {
    auto sent = sender_.try_send(Input{input::Request{std::move(request)}});
    if (sent) return RequestOutcome::sent;
    return sent.error().reason == rt::mpsc::TrySendFailure::full ? RequestOutcome::full
                                                                 : RequestOutcome::gone;
  }

  void close() override {
    // Flag first: the loop ends at its next check, even with inputs still queued. The message
    // wakes it from a wait.
    flags_->close_requested.store(true);
    // When the channel is full the flag alone ends the thread on its next pass.
    (void)sender_.try_send(Input{input::Close{}});
  }

  void close_after_sent() override {
    // The message queues behind earlier inputs, so requests already sent are carried out first.
    // The flag, which cuts ahead of them, is used only when the message cannot be queued.
    if (!sender_.try_send(Input{input::Close{}})) flags_->close_requested.store(true);
  }

 private:
  rt::mpsc::Sender<Input> sender_;
  std::shared_ptr<Flags> flags_;
};

transport::IoError cancelled() {
  return transport::IoError{transport::ErrorKind::Interrupted, "the connection was closed"};
}

bool is_cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

transport::IoResult<void> write_chunk(transport::Writer& writer, std::string_view bytes,
                                      const std::atomic<bool>* cancel) {
  // A writer may take only part: if 4 of 10 bytes are taken, the next round offers the other 6.
  // With `cancel`, retryable errors are repeated until it is set; without it, only Interrupted is,
  // and other errors go to the caller.
  while (!bytes.empty()) {
    auto n = writer.write(bytes);
    if (!n) {
      if (!n.error().retryable()) return std::unexpected(n.error());
      if (is_cancelled(cancel)) return std::unexpected(cancelled());
      if (!cancel && n.error().kind != transport::ErrorKind::Interrupted) return std::unexpected(n.error());
      continue;
    }
    // Without this, a writer that takes nothing would keep the loop going for ever.
    if (*n == 0) return transport::io_fail(transport::ErrorKind::WriteZero, "the connection took no bytes");
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

// The text of one received line: lossy UTF-8 without trailing white space.
std::string line_text(std::string_view raw) {
  std::string text = support::valid_utf8(raw) ? std::string(raw) : support::lossy_utf8(raw);
  std::size_t end = text.size();
  while (std::size_t n = cnc_gcode::text::white_space_before(text, end)) end -= n;
  text.resize(end);
  return text;
}

class Loop {
 public:
  Loop(Controller& controller, transport::Writer& writer, rt::mpsc::Receiver<Input>& receiver,
       SharedSnapshot& snapshot, Flags& flags, OnOutput& on_output)
      : c_(controller), writer_(writer), rx_(receiver), snapshot_(snapshot), flags_(flags),
        on_output_(on_output), start_(std::chrono::steady_clock::now()) {}

  // Counted from the loop's construction on a steady clock, so changes of the system time do not
  // move deadlines.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }

  void drain() {
    // Refreshed before the callback runs, so whoever handles an event finds a snapshot that
    // includes its effect.
    snapshot_.refresh(c_);
    // Taken in place: the queue keeps its room for the next step.
    for (auto& e : c_.events) batch_.emplace_back(output::Event{std::move(e)});
    c_.events.clear();
    hand_over();
  }

  void hand_over() {
    if (batch_.empty()) return;
    // Runs on the loop thread, so a slow callback holds up the machine's traffic. The span is good
    // only during the call, as the batch is cleared right after.
    on_output_(std::span<Output>(batch_));
    batch_.clear();
  }

  void hand_over(Output one) {
    batch_.push_back(std::move(one));
    hand_over();
  }

  // An error ends the loop; a flush cut short by a close ends it without one.
  std::optional<std::optional<transport::IoError>> flush_now() {
    // An empty outer value means carry on. After a close request any failure counts as the close,
    // so it ends the loop without an error.
    auto r = flush(c_, writer_, &flags_.close_requested);
    if (r) return std::nullopt;
    if (flags_.close_requested.load()) return std::optional<transport::IoError>();
    return std::optional<transport::IoError>(r.error());
  }

  std::optional<transport::IoError> run() {
    c_.open = true;
    c_.end_run();
    if (c_.sender.loaded()) c_.command(cnc_controller::controller::command::Unload{}, now_ms());
    c_.status_poll_at.reset();
    c_.status_poll_outstanding = false;
    c_.client_status_asked = false;
    c_.parser_poll_at.reset();
    c_.parser_poll_outstanding = false;
    c_.parser_ok_pending = false;
    c_.client_parser_asked = false;
    c_.parser_poll_checked_at.reset();
    c_.first_poll_deadline.reset();
    c_.next_tick = now_ms() + 250;

    for (;;) {
      drain();
      if (auto end = flush_now()) return *end;
      if (flags_.close_requested.load()) return std::nullopt;

      const std::int64_t now = now_ms();
      std::int64_t due = c_.next_tick;
      if (c_.stop_deadline) due = std::min(due, *c_.stop_deadline);
      if (c_.jog_cancel_deadline) due = std::min(due, *c_.jog_cancel_deadline);
      // Waits for the nearest deadline: 100 ms if it is due at 1000 and now is 900, 0 if it has
      // passed, and at most 250 if it is further off.
      const std::int64_t wait = std::clamp<std::int64_t>(due - now, 0, kMaxWaitMs);

      auto in = rx_.recv_timeout(std::chrono::milliseconds(wait));
      if (!in) {
        if (in.error() == rt::mpsc::RecvTimeoutError::closed) return std::nullopt;
      } else if (auto* data = std::get_if<input::Data>(&*in)) {
        if (auto end = receive(data->bytes)) return *end;
      } else if (auto* req = std::get_if<input::Request>(&*in)) {
        execute(*req->request);
      } else if (std::holds_alternative<input::Close>(*in)) {
        return std::nullopt;
      } else if (auto* failed = std::get_if<input::ReadFailed>(&*in)) {
        if (failed->error) return failed->error;
        return transport::IoError{transport::ErrorKind::UnexpectedEof, "unexpected end of file"};
      }
      // Called after inputs as well as timeouts, so steady traffic does not put off the deadlines.
      c_.tick(now_ms());
    }
  }

  // Probing is ended and the state cleared before drain(), so that the last events and snapshot
  // show it. The reader is joined before Closed is handed over, so its thread has ended when the
  // receiver learns of the close.
  void finish(std::optional<transport::IoError> result, std::thread& reader) {
    flags_.stop.store(true);
    c_.end_probing(std::string("The machine was disconnected."));
    c_.open = false;
    c_.answered = false;
    c_.settings_requested = false;
    c_.stop_deadline.reset();
    c_.jog_cancel_deadline.reset();
    drain();
    // A reader waiting for room in the channel gives up once nobody takes.
    rx_.close();
    if (reader.joinable()) reader.join();
    hand_over(Output{output::Closed{std::move(result)}});
  }

 private:
  // Splits the bytes into lines and keeps an unfinished one: from "ok\nerr" it handles "ok" and
  // leaves "err" for the next bytes. A value is returned only when the loop must end.
  std::optional<std::optional<transport::IoError>> receive(std::string_view bytes) {
    std::string& buffer = c_.rx_buffer;
    if (discarding_) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) return std::nullopt;
      discarding_ = false;
      bytes.remove_prefix(lf + 1);
    }
    buffer.append(bytes);
    std::size_t begin = 0;
    for (;;) {
      const auto lf = buffer.find('\n', begin);
      if (lf == std::string::npos) break;
      std::string text = line_text(std::string_view(buffer).substr(begin, lf - begin));
      begin = lf + 1;
      if (!text.empty()) c_.receive_line(text, now_ms());
      // Done after each line, so that what one line queued goes out before the next is handled.
      drain();
      if (auto end = flush_now()) {
        buffer.erase(0, begin);
        return end;
      }
    }
    buffer.erase(0, begin);
    // Complete lines are gone by now, so only an unfinished one is measured. This bounds what is
    // kept when no line feed comes.
    if (buffer.size() > kMaxLineBytes) {
      LOG_WARN(kControllerLog, "dropped {} received bytes without a line feed", buffer.size());
      buffer.clear();
      discarding_ = true;
    }
    return std::nullopt;
  }

  // Guards are judged here, on the loop thread, against the state left by the inputs that came
  // earlier. A refusal drops all commands of the request and hands back its reply.
  void execute(ControllerRequest& request) {
    std::optional<guard::Refusal> refusal;
    const auto workflow = workflow_of(c_);
    if (auto* cmd = std::get_if<guarding::Command>(&request.guard)) {
      refusal = guard::for_command(all_acknowledged(c_), workflow, cmd->name);
    } else if (auto* write = std::get_if<guarding::Write>(&request.guard)) {
      // Realtime text passes in every state, and other text passes when idle. Running refuses it;
      // when paused it passes only once all sent lines are acknowledged.
      if (!guard::is_realtime(write->text) && workflow != guard::Workflow::idle) {
        if (workflow == guard::Workflow::running) {
          refusal = guard::Refusal::running;
        } else if (!all_acknowledged(c_)) {
          refusal = guard::Refusal::still_finishing;
        }
      }
    }
    if (refusal) {
      hand_over(Output{output::Refused{std::move(request.reply), *refusal}});
      return;
    }
    for (auto& command : request.commands) c_.command(std::move(command), now_ms());
  }

  Controller& c_;
  transport::Writer& writer_;
  rt::mpsc::Receiver<Input>& rx_;
  SharedSnapshot& snapshot_;
  Flags& flags_;
  OnOutput& on_output_;
  std::chrono::steady_clock::time_point start_;
  bool discarding_ = false;
  // The outputs of one step, kept for its room.
  std::vector<Output> batch_;
};

}  // namespace

guard::Workflow workflow_of(const Controller& controller) {
  switch (controller.workflow) {
    case Workflow::Idle: return guard::Workflow::idle;
    case Workflow::Running: return guard::Workflow::running;
    case Workflow::Paused: return guard::Workflow::paused;
  }
  return guard::Workflow::idle;
}

Snapshot snapshot_of(const Controller& controller) {
  Snapshot s;
  snapshot_into(s, controller);
  return s;
}

void snapshot_into(Snapshot& s, const Controller& controller) {
  s.state = controller.state;
  s.sender = controller.sender.status();
  s.feeder = controller.feeder.status();
  s.line_running = controller.sender.line_running(planner_depth_of(controller));
  s.all_acknowledged = all_acknowledged(controller);
  s.workflow = workflow_of(controller);
  s.homing_active = controller.homing.homing;
  s.homed = controller.homing.homed;
  s.greeting_answered = controller.greeting_answered;
  s.greeting_overdue = controller.greeting_overdue;
}

void SharedSnapshot::refresh(const Controller& controller) {
  std::lock_guard lock(mutex_);
  snapshot_into(value_, controller);
}

transport::IoResult<void> flush(Controller& controller, transport::Writer& writer,
                                const std::atomic<bool>* cancel) {
  auto& queued = controller.output;
  if (queued.empty()) return {};
  // Everything queued goes out in one write: the same bytes in the same
  // order, for one call into the transport instead of one per line.
  std::string bytes;
  if (queued.size() == 1) {
    bytes = std::move(queued.front());
  } else {
    std::size_t size = 0;
    for (const auto& chunk : queued) size += chunk.size();
    bytes.reserve(size);
    for (const auto& chunk : queued) bytes += chunk;
  }
  // Cleared before the write, so a failed flush does not leave bytes that a later one would send
  // again.
  queued.clear();
  if (auto r = write_chunk(writer, bytes, cancel); !r) return r;
  for (;;) {
    auto r = writer.flush();
    if (r) return r;
    if (!r.error().retryable() || !cancel) return r;
    if (is_cancelled(cancel)) return std::unexpected(cancelled());
  }
}

Connection::Connection(rt::mpsc::Sender<Input> sender, std::shared_ptr<Flags> flags, std::thread thread)
    : sender_(std::move(sender)), flags_(std::move(flags)), thread_(std::move(thread)) {
  ++flags_->holders;
}

Connection::~Connection() {
  // A moved-from Connection has no flags and no thread, so it releases nothing. A thread still
  // running is detached, because destroying a joinable one ends the program; other links can keep
  // it going.
  if (flags_) release_holder(*flags_);
  if (thread_.joinable()) thread_.detach();
}

std::unique_ptr<Link> Connection::link() const { return std::make_unique<ChannelLink>(sender_, flags_); }

void Connection::join() {
  // Waits without asking for a close, so something else must end the loop.
  if (thread_.joinable()) thread_.join();
}

std::thread spawn_reader(std::unique_ptr<transport::Reader> reader, rt::mpsc::Sender<Input> sender,
                         std::shared_ptr<Flags> flags) {
  return std::thread([reader = std::move(reader), sender = std::move(sender), flags = std::move(flags)]() mutable {
    std::string buffer(kReadBufferSize, '\0');
    // Looked at between reads only: a read must return now and then, with a retryable error if
    // nothing came, for the stop to be seen.
    while (!flags->stop.load()) {
      auto n = reader->read(buffer);
      if (n && *n > 0) {
        if (!sender.blocking_send(Input{input::Data{buffer.substr(0, *n)}})) break;
        continue;
      }
      if (n) {
        (void)sender.blocking_send(Input{input::ReadFailed{}});
        break;
      }
      if (n.error().retryable()) continue;
      (void)sender.blocking_send(Input{input::ReadFailed{n.error()}});
      break;
    }
    reader.reset();
  });
}

std::thread spawn(Controller controller, std::unique_ptr<transport::Writer> writer,
                  rt::mpsc::Receiver<Input> receiver, std::shared_ptr<SharedSnapshot> snapshot,
                  std::thread reader, std::shared_ptr<Flags> flags, OnOutput on_output) {
  return std::thread([controller = std::move(controller), writer = std::move(writer),
                      receiver = std::move(receiver), snapshot = std::move(snapshot),
                      reader = std::move(reader), flags = std::move(flags),
                      on_output = std::move(on_output)]() mutable {
    std::optional<transport::IoError> result;
    {
      Loop loop(controller, *writer, receiver, *snapshot, *flags, on_output);
      result = loop.run();
      // From here on the loop's writer reference is dead, so finish() must not write.
      writer.reset();  // closes the writing half
      loop.finish(std::move(result), reader);
    }
  });
}

transport::IoResult<Started> start(std::unique_ptr<transport::Transport> transport,
                                   cnc_controller::toolchange::Config tool_change, OnOutput on_output) {
  // Taken from an empty Controller, so that there is a snapshot to read before the loop's first
  // pass.
  auto snapshot = std::make_shared<SharedSnapshot>(snapshot_of(Controller()));
  Controller controller(std::move(tool_change));
  auto halves = transport->split();
  if (!halves) return std::unexpected(halves.error());
  auto [tx, rx] = rt::mpsc::channel<Input>(kChannelCapacity);
  auto flags = std::make_shared<Flags>();
  std::thread reader = spawn_reader(std::move(halves->reader), tx, flags);
  // From here the callback can run, even before start() returns.
  std::thread thread = spawn(std::move(controller), std::move(halves->writer), std::move(rx), snapshot,
                             std::move(reader), flags, std::move(on_output));
  return Started{Connection(std::move(tx), std::move(flags), std::move(thread)), std::move(snapshot)};
}

}  // namespace native::controller
