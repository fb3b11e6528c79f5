#pragma once
// The server's standing channel to whichever driver process runs now. It
// outlives the driver processes: each process gets one session on it (the
// reader, the writer and the state machine of session.hpp). The channel
// holds the event broadcast, the link state, the connected session's handle
// and the counters of session and call numbers.
//
// Thread safety: distinct objects: safe; a shared object: safe, every
// operation may be called from any task at once (copies share one state).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/driver/channel/events.hpp"
#include "server/driver/channel/wire.hpp"
#include "server/jobs/event.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/watch.hpp"
#include "support/error.hpp"

namespace driver::channel {

// The longest line the driver may write on its standard output; a longer one
// is refused as an unreadable message and skipped up to its end.
inline constexpr std::size_t kMaxLine = 1u << 20;
// Lines waiting for the driver's standard input, per process.
inline constexpr std::size_t kWriterQueue = 64;

struct ChannelState {
  enum class Kind : std::uint8_t { disconnected, connected, refused };
  Kind kind = Kind::disconnected;
  std::uint64_t session = 0;
  std::string text;  // connected: the driver's text; refused: the reason
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

using Reply = std::variant<json::Value, wire::RemoteError>;

// The calls of one session that wait for their answers.
struct PendingCalls {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, rt::oneshot::Sender<Reply>> waiting;
  // Removes every entry: the callers see their reply slots closed.
  void clear();
};

struct SessionHandle {
  rt::mpsc::Sender<std::string> writer;
  std::shared_ptr<PendingCalls> pending;
  std::uint64_t session = 0;
};

struct CallError {
  enum class Kind : std::uint8_t { not_connected, timed_out, went_away, refused, unexpected };
  Kind kind;
  wire::RemoteError remote;  // refused
  std::string detail;        // unexpected
  std::string message() const;
};

class DriverChannel {
 public:
  DriverChannel();

  rt::broadcast::Receiver<jobs::DriverEvent> subscribe() const;
  rt::watch::Receiver<ChannelState> link() const;
  // The next session number: 1 for the first.
  std::uint64_t next_session() const;
  // Whether the session numbered `session` has been connected at some time.
  bool was_connected(std::uint64_t session) const;

  void connected(SessionHandle handle, std::string driver, events::Snapshot snapshot, json::Value snapshot_json) const;
  void refused(std::uint64_t session, std::string reason) const;
  void close(std::uint64_t session, bool was_connected) const;
  void publish(jobs::DriverEvent event) const;

  // Asks the connected driver to perform `command` and waits at most `limit`
  // for its result.
  boost::asio::awaitable<support::Expected<json::Value, CallError>> call(std::string command, json::Value args,
                                                                          std::chrono::steady_clock::duration limit) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace driver::channel
