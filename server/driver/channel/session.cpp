/*
 * Runs the core's end of the conversation with one driver process. read() cuts the driver's output
 * into lines; a line that holds a message goes to handle(), which takes the current phase and
 * returns the next: hello, then snapshot, then connected, with refusal as a dead end. Answers to
 * the driver are queued on the writer channel, and write() is a separate coroutine that drains
 * such a queue into the driver's input. The table of pending calls is shared with the session
 * handle given out on connection, so handle() locks it before taking a waiting call out.
 */
#include "server/driver/channel/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/logging/logging.hpp"

namespace driver::channel::session {

namespace session_detail {

constexpr const char* kSessionLog = "vantrel_core::driver::channel::session";

// Nothing waits here and the result is dropped: a line the queue does not take is lost, and the
// state machine carries on as if it had been sent.
void try_send(const rt::mpsc::Sender<std::string>& writer, std::string line) {
  rt::mpsc::Sender<std::string> sender = writer;
  (void)sender.try_send(std::move(line));
}

void out_of_turn(const wire::Inbound& message) {
  LOG_DEBUG(kSessionLog, "ignoring out-of-turn message from the machine driver: {}", wire::debug_text(message));
}

void on_line(std::string_view line, Phase& phase, const DriverChannel& channel, std::uint64_t session,
             const rt::mpsc::Sender<std::string>& writer, const std::shared_ptr<PendingCalls>& pending) {
  auto classified = wire::classify(line);
  if (auto* log = std::get_if<wire::Log>(&classified)) {
    LOG_INFO("driver", "{}", log->text);
  } else if (auto* bad = std::get_if<wire::Unreadable>(&classified)) {
    LOG_WARN(kSessionLog, "unreadable message from the machine driver: {}", bad->error);
  } else {
    // The phase is moved in and replaced by the returned one, so a branch of handle() that changes
    // nothing must still return the phase it was given.
    phase = handle(std::move(phase), channel, session, std::move(std::get<wire::Message>(classified).message), writer,
                   pending);
  }
}

}  // namespace session_detail

Phase handle(Phase phase, const DriverChannel& channel, std::uint64_t session, wire::Inbound message,
             const rt::mpsc::Sender<std::string>& writer, const std::shared_ptr<PendingCalls>& pending) {
  using namespace session_detail;
  if (auto* hello = std::get_if<wire::inbound::Hello>(&message)) {
    // A second hello is ignored in the later phases too, so a refused driver cannot start the
    // handshake again within this session.
    if (!std::holds_alternative<AwaitingHello>(phase)) {
      out_of_turn(message);
      return phase;
    }
    if (hello->protocol == wire::kProtocol) {
      try_send(writer, wire::encode(wire::Welcome{wire::kProtocol, wire::kCoreVersion}));
      return AwaitingSnapshot{std::move(hello->driver)};
    }
    std::string reason = fmt::format("the core speaks driver protocol {}, driver {} speaks {}: install matching versions",
                                     wire::kProtocol, hello->driver, hello->protocol);
    LOG_ERROR(kSessionLog, "machine driver refused: {}", reason);
    // The message holds only a view of the reason, so it must be encoded before the string is
    // moved into channel.refused() below.
    try_send(writer, wire::encode(wire::Refused{wire::kProtocol, reason}));
    channel.refused(session, std::move(reason));
    return Refused{};
  }
  // Accepted in any phase, even Connected; after it read() reports the session to channel.close()
  // as not connected.
  if (auto* refused = std::get_if<wire::inbound::Refused>(&message)) {
    LOG_ERROR(kSessionLog, "the machine driver refused the core (its protocol {}): {}", refused->protocol,
              refused->reason);
    channel.refused(session, std::move(refused->reason));
    return Refused{};
  }
  if (auto* event = std::get_if<wire::inbound::Event>(&message)) {
    if (auto* waiting = std::get_if<AwaitingSnapshot>(&phase)) {
      if (event->event != "snapshot") {
        out_of_turn(message);
        return phase;
      }
      auto snapshot = events::read_snapshot(event->data);
      if (!snapshot) {
        LOG_WARN(kSessionLog, "unreadable snapshot from the machine driver: {}", snapshot.error().text());
        // The phase stays AwaitingSnapshot, so a later readable snapshot can still complete the
        // connection.
        return phase;
      }
      LOG_INFO(kSessionLog, "machine driver {} connected (driver protocol {})", waiting->driver, wire::kProtocol);
      // The driver name is read through a pointer into the phase, so this call has to come before
      // the phase is given up.
      channel.connected(SessionHandle{writer, pending, session}, waiting->driver, std::move(*snapshot),
                        std::move(event->data));
      return Connected{};
    }
    if (!std::holds_alternative<Connected>(phase)) {
      out_of_turn(message);
      return phase;
    }
    auto decoded = events::MachineEvent::decode(event->event, event->data);
    if (!decoded) {
      LOG_DEBUG(kSessionLog, "ignoring machine driver event {}: {}", event->event, decoded.error().text());
      return phase;
    }
    // The fan-out reads an event by its wire name and payload; only events
    // that decode are passed on.
    channel.publish(jobs::MachineEvent{std::string(decoded->name()), std::move(event->data)});
    return phase;
  }
  // Response is the one alternative left. It is matched by id alone, whatever the phase.
  auto& response = std::get<wire::inbound::Response>(message);
  std::optional<rt::oneshot::Sender<Reply>> slot;
  {
    // The lock covers only the lookup and removal; the reply is sent after it is released. Since
    // the entry is erased, a second response with the same id finds no slot and is dropped, as is
    // one with an unknown id.
    std::lock_guard lock(pending->mutex);
    auto it = pending->waiting.find(response.id);
    if (it != pending->waiting.end()) {
      slot.emplace(std::move(it->second));
      pending->waiting.erase(it);
    }
  }
  if (slot) {
    // An error wins: if the driver sends both members, the result is discarded.
    if (response.error)
      (void)slot->send(Reply{std::move(*response.error)});
    else
      (void)slot->send(Reply{std::move(response.result)});
  }
  return phase;
}

boost::asio::awaitable<void> read(process::Fd output, DriverChannel channel, rt::mpsc::Sender<std::string> writer,
                                  std::uint64_t session) {
  namespace asio = boost::asio;
  using namespace session_detail;
  auto pending = std::make_shared<PendingCalls>();
  Phase phase = AwaitingHello{};
  // release() hands the descriptor over to the stream, which closes it when the coroutine ends.
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, output.release());
  std::string line;
  bool skipping = false;  // inside a line longer than the limit
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    std::string_view chunk(buffer, n);
    // A read may hold several lines or part of one. From "ab\ncd", "ab\n" is handled at once and
    // "cd" stays in the line buffer until a later read brings its end.
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (!skipping) line.append(piece);
      // The size includes the line feed. The check follows each append, so the buffer exceeds the
      // limit by at most one piece, 8192 bytes or fewer.
      if (!skipping && line.size() > kMaxLine) {
        LOG_WARN(kSessionLog, "unreadable message from the machine driver: a line longer than {} bytes", kMaxLine);
        line.clear();
        line.shrink_to_fit();
        skipping = true;
      }
      if (nl == std::string_view::npos) continue;
      // This piece ends the overlong line: its tail is dropped and the next piece starts a fresh
      // line.
      if (skipping) {
        skipping = false;
        continue;
      }
      on_line(line, phase, channel, session, writer, pending);
      line.clear();
    }
  }
  // Output may end without a line feed. This last line is handled before the table is cleared, so
  // a response in it can still reach its caller.
  if (!line.empty() && !skipping) on_line(line, phase, channel, session, writer, pending);
  pending->clear();
  channel.close(session, std::holds_alternative<Connected>(phase));
}

boost::asio::awaitable<void> write(process::Fd input, rt::mpsc::Receiver<std::string> queue,
                                   rt::oneshot::Receiver<bool> stop) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, input.release());
  bool broken = false;
  for (;;) {
    auto stopping = stop.recv();
    auto next = queue.recv();
    // Whichever finishes first cancels the other. Index 0 is the stop signal here, but in the
    // write below the operands are swapped and stop is index 1.
    auto r = co_await (std::move(stopping) || std::move(next));
    if (r.index() == 0) break;
    auto& line = std::get<1>(r);
    if (!line) {
      broken = true;
      break;
    }
    // Racing the write against stop keeps a driver that no longer reads its input from blocking
    // the shutdown. The buffer points into r, which outlives the wait.
    auto writing = asio::async_write(in, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    auto stopping_now = stop.recv();
    auto w = co_await (std::move(writing) || std::move(stopping_now));
    if (w.index() == 1) break;
    auto [ec, written] = std::get<0>(w);
    if (ec || written == 0) {
      broken = true;
      break;
    }
  }
  // After a failed write or an ended queue the input stays open until stop arrives. The other
  // exits have already received that signal.
  if (broken) (void)co_await stop.recv();
  // Releasing the descriptor closes the driver's standard input.
}

}  // namespace driver::channel::session
