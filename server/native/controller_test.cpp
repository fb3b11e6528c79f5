#include "server/native/controller.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cnc-controller/transport/loopback_for_tests.hpp"
#include "cnc-controller/transport/tcp.hpp"
#include "server/native/service/opener.hpp"
#include "server/runtime/testing.hpp"
#include "server/simulator/simulated.hpp"

namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
namespace ctl = native::controller;
namespace transport = cnc_controller::transport;
namespace command = cnc_controller::controller::command;
namespace event = cnc_controller::controller::event;

// An in-memory peer: what the host writes and what it is sent back.
struct Peer {
  std::mutex mutex;
  std::condition_variable cv;
  std::string to_host;
  std::string written;
  std::vector<std::string> writes;  // each call of the writer
  bool end_of_stream = false;
  bool stalled = false;  // writes take nothing, as a full socket buffer does
  bool writer_closed = false;

  void send(std::string bytes) {
    std::lock_guard lock(mutex);
    to_host += bytes;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    end_of_stream = true;
    cv.notify_all();
  }
  void stall(bool on) {
    std::lock_guard lock(mutex);
    stalled = on;
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return written;
  }
  std::size_t count(std::string_view line) {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }
};

class PeerReader final : public transport::Reader {
 public:
  explicit PeerReader(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  transport::IoResult<std::size_t> read(std::span<char> dest) override {
    std::unique_lock lock(p_->mutex);
    p_->cv.wait_for(lock, 100ms, [&] { return !p_->to_host.empty() || p_->end_of_stream; });
    if (p_->to_host.empty()) {
      if (p_->end_of_stream) return 0;
      return transport::io_fail(transport::ErrorKind::TimedOut, "nothing");
    }
    const std::size_t n = std::min(dest.size(), p_->to_host.size());
    std::copy_n(p_->to_host.begin(), n, dest.begin());
    p_->to_host.erase(0, n);
    return n;
  }

 private:
  std::shared_ptr<Peer> p_;
};

class PeerWriter final : public transport::Writer {
 public:
  explicit PeerWriter(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  ~PeerWriter() override {
    std::lock_guard lock(p_->mutex);
    p_->writer_closed = true;
  }
  transport::IoResult<std::size_t> write(std::span<const char> bytes) override {
    {
      std::lock_guard lock(p_->mutex);
      if (!p_->stalled) {
        p_->written.append(bytes.data(), bytes.size());
        p_->writes.emplace_back(bytes.data(), bytes.size());
        return bytes.size();
      }
    }
    std::this_thread::sleep_for(20ms);
    return transport::io_fail(transport::ErrorKind::WouldBlock, "no room");
  }
  transport::IoResult<void> flush() override { return {}; }

 private:
  std::shared_ptr<Peer> p_;
};

class PeerTransport final : public transport::Transport {
 public:
  explicit PeerTransport(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  transport::IoResult<transport::Halves> split() override {
    return transport::Halves{std::make_unique<PeerReader>(p_), std::make_unique<PeerWriter>(p_)};
  }

 private:
  std::shared_ptr<Peer> p_;
};

// What the controller thread reported, in order.
struct Outputs {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ctl::Output> list;

  ctl::OnOutput sink() {
    return [this](std::span<ctl::Output> outputs) {
      std::lock_guard lock(mutex);
      for (auto& o : outputs) list.push_back(std::move(o));
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = rt::testing::hang_limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(list); });
  }
  bool wait_closed(std::chrono::milliseconds limit = rt::testing::hang_limit) {
    return wait([](auto& l) { return !l.empty() && std::holds_alternative<ctl::output::Closed>(l.back()); }, limit);
  }
  static std::vector<std::string> lines_of(const std::vector<ctl::Output>& list) {
    std::vector<std::string> out;
    for (auto& o : list) {
      if (auto* e = std::get_if<ctl::output::Event>(&o))
        if (auto* r = std::get_if<event::Received>(&e->event)) out.push_back(r->line);
    }
    return out;
  }
  std::vector<std::string> received_lines() {
    std::lock_guard lock(mutex);
    return lines_of(list);
  }
  std::optional<transport::IoError> closed_error() {
    std::lock_guard lock(mutex);
    return std::get<ctl::output::Closed>(list.back()).error;
  }
};

struct Running {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  Outputs outputs;
  std::optional<ctl::Started> started;
  std::unique_ptr<ctl::Link> link;

  Running() {
    auto s = ctl::start(std::make_unique<PeerTransport>(peer), cnc_controller::toolchange::policy::Pause{},
                        outputs.sink());
    EXPECT_TRUE(s);
    started.emplace(std::move(*s));
    link = started->connection.link();
  }
  ~Running() {
    if (link) link->close();
    started->connection.join();
  }
  ctl::RequestOutcome request(ctl::Guard guard, std::vector<ctl::Command> commands, ctl::Reply reply = nullptr) {
    auto r = std::make_unique<ctl::ControllerRequest>();
    r->guard = std::move(guard);
    r->commands = std::move(commands);
    r->reply = std::move(reply);
    return link->request(std::move(r));
  }
  ctl::Snapshot snapshot() { return started->snapshot->copy(); }
};

TEST(ControllerThread, PollsUntilTheFirstAnswerThenAsksForTheSettingsOnce) {
  const auto began = std::chrono::steady_clock::now();
  Running c;
  // A silent peer is asked for its status every 2 s: two questions take at
  // least 4 s, however slowly the machine runs, and none come in between.
  ASSERT_TRUE(eventually([&] { return c.peer->count("?") >= 2; })) << c.peer->text();
  EXPECT_EQ(c.peer->count("?"), 2u) << c.peer->text();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(c.peer->count("$$\n"), 0u);
  c.peer->send("Grbl 1.1h ['$' for help]\r\n");
  ASSERT_TRUE(eventually([&] { return c.peer->count("$$\n") >= 1; })) << c.peer->text();
  // Answer the status questions of the answered controller: each answer lets
  // the next tick ask again, so two more questions mean two more ticks went
  // by after the banner without a second settings request.
  const std::size_t asked = c.peer->count("?");
  for (std::size_t more = 1; more <= 2; ++more) {
    c.peer->send("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    ASSERT_TRUE(eventually([&] { return c.peer->count("?") >= asked + more; })) << c.peer->text();
  }
  EXPECT_EQ(c.peer->count("$$\n"), 1u) << c.peer->text();
}

TEST(ControllerThread, SplitsRepliesIntoTrimmedLines) {
  Running c;
  for (const char* part : {"o", "k\r\n", " \t \n", "\xff\xfeok\n", "ok\r", "\n", "ok\rok", "\n"}) {
    c.peer->send(part);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(c.outputs.wait([&](auto& l) { return Outputs::lines_of(l).size() >= 4; }));
  EXPECT_EQ(c.outputs.received_lines(),
            (std::vector<std::string>{"ok", "\xEF\xBF\xBD\xEF\xBF\xBDok", "ok", "ok\rok"}));
}

TEST(ControllerThread, ALineWithoutEndIsDroppedPastItsLimitAndTheConnectionGoesOn) {
  Running c;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 20; ++i) c.peer->send(chunk);
  c.peer->send("tail\nok\n");
  // Lines come out in order: anything wrongly kept of the long line would
  // come before the "ok".
  ASSERT_TRUE(c.outputs.wait([&](auto& l) { return !Outputs::lines_of(l).empty(); }));
  EXPECT_EQ(c.outputs.received_lines(), (std::vector<std::string>{"ok"}));
}

TEST(ControllerThread, EndOfStreamClosesWithUnexpectedEofAfterTheReaderIsGone) {
  Running c;
  std::this_thread::sleep_for(50ms);
  const auto ended = std::chrono::steady_clock::now();
  c.peer->end();
  ASSERT_TRUE(c.outputs.wait_closed());
  // Promptly: the reader waits at most 100 ms a read and the loop 250 ms a
  // turn; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
  auto error = c.outputs.closed_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, transport::ErrorKind::UnexpectedEof);
  EXPECT_EQ(c.link->request(std::make_unique<ctl::ControllerRequest>()), ctl::RequestOutcome::gone);
}

// A program in a temporary file.
std::shared_ptr<cnc_controller::program::FileSource> program_of(const std::string& name, int lines) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) out << "G1 X" << i << " F1000\n";
  out.close();
  return std::make_shared<cnc_controller::program::FileSource>(path);
}

// The lines that find room in one step go out in one write, with the same
// bytes in the same order as their Written events tell them.
TEST(ControllerThread, LinesThatFindRoomTogetherGoOutInOneWrite) {
  Running c;
  c.peer->send("Grbl 1.1h ['$' for help]\n");
  ASSERT_TRUE(eventually([&] { return c.peer->count("$$\n") >= 1; })) << c.peer->text();
  ASSERT_EQ(c.request(ctl::guarding::None{}, {command::Load{"p.nc", {}, program_of("together.nc", 5)}}),
            ctl::RequestOutcome::sent);
  ASSERT_EQ(c.request(ctl::guarding::None{}, {command::Start{}}), ctl::RequestOutcome::sent);
  ASSERT_TRUE(eventually([&] { return c.peer->count("G4 P0.5\n") >= 1; })) << c.peer->text();
  const std::string run = "G1 X0 F1000\nG1 X1 F1000\nG1 X2 F1000\nG1 X3 F1000\nG1 X4 F1000\nG4 P0.5\n";
  std::vector<std::string> writes;
  {
    std::lock_guard lock(c.peer->mutex);
    writes = c.peer->writes;
  }
  // Polls of the same step may share the write.
  const auto with_run = std::ranges::count_if(writes, [&](const std::string& w) { return w.contains(run); });
  EXPECT_EQ(with_run, 1) << c.peer->text();
  std::string announced;
  {
    std::lock_guard lock(c.outputs.mutex);
    for (auto& o : c.outputs.list) {
      auto* e = std::get_if<ctl::output::Event>(&o);
      auto* w = e ? std::get_if<event::Written>(&e->event) : nullptr;
      if (w && w->origin == cnc_controller::controller::Origin::Sender) announced += w->bytes;
    }
  }
  EXPECT_EQ(announced, run);
}

TEST(ControllerThread, TheGuardRefusesOnceAndRunsNothingWhileAProgramRuns) {
  Running c;
  c.peer->send("Grbl 1.1h ['$' for help]\n");
  // A run started before the banner is read would be thrown back by it, as
  // after a restart of the controller: wait until the banner was greeted.
  ASSERT_TRUE(eventually([&] { return c.peer->count("$$\n") >= 1; })) << c.peer->text();
  ASSERT_EQ(c.request(ctl::guarding::None{}, {command::Load{"p.nc", {}, program_of("guarded.nc", 400)}}),
            ctl::RequestOutcome::sent);
  ASSERT_EQ(c.request(ctl::guarding::None{}, {command::Start{}}), ctl::RequestOutcome::sent);
  // The snapshot changes without an output of its own: look at it, not at the outputs' signal.
  ASSERT_TRUE(eventually([&] { return c.snapshot().workflow == native::guard::Workflow::running; }));

  auto refusals_in = [](const std::vector<ctl::Output>& list) {
    std::vector<std::pair<void*, native::guard::Refusal>> out;
    for (auto& o : list)
      if (auto* r = std::get_if<ctl::output::Refused>(&o)) out.emplace_back(r->reply.get(), r->code);
    return out;
  };
  auto refusals = [&] {
    std::lock_guard lock(c.outputs.mutex);
    return refusals_in(c.outputs.list);
  };
  auto token = std::make_shared<int>(7);
  c.request(ctl::guarding::Command{"gcode"}, {command::Write{"M3 S1000\n"}}, token);
  ASSERT_TRUE(c.outputs.wait([&](auto& l) { return !refusals_in(l).empty(); }));
  c.request(ctl::guarding::Write{"!"}, {command::Write{"!"}});
  c.request(ctl::guarding::Command{"pause"}, {command::Pause{}});
  ASSERT_TRUE(eventually([&] { return c.snapshot().workflow == native::guard::Workflow::paused; }));
  // Paused with lines unanswered: a line is refused, a realtime byte passes.
  ASSERT_FALSE(c.snapshot().all_acknowledged);
  c.request(ctl::guarding::Write{"G0 X5"}, {command::Write{"G0 X5\n"}});
  c.request(ctl::guarding::Write{"~"}, {command::Write{"~"}});
  // Requests are handled in order: once the resume byte is out, the line before it was judged.
  ASSERT_TRUE(eventually([&] { return refusals().size() >= 2 && c.peer->count("~") >= 1; })) << c.peer->text();
  std::this_thread::sleep_for(100ms);
  const auto got = refusals();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, token.get());
  EXPECT_EQ(got[0].second, native::guard::Refusal::running);
  EXPECT_EQ(got[1].second, native::guard::Refusal::still_finishing);
  EXPECT_EQ(c.peer->count("M3 S1000"), 0u);
  EXPECT_EQ(c.peer->count("G0 X5"), 0u);
  EXPECT_EQ(c.peer->count("!"), 2u) << "the write and the pause's feed hold";
  EXPECT_EQ(c.peer->count("~"), 1u);
}

TEST(ControllerThread, AStalledPeerAndAFullChannelStillLetTheConnectionClose) {
  Running c;
  c.peer->stall(true);
  c.request(ctl::guarding::None{}, {command::Write{"G0 X1\n"}});
  // The controller thread is now retrying the write; fill its channel.
  int sent = 0;
  ctl::RequestOutcome outcome = ctl::RequestOutcome::sent;
  while (sent < 5000 && (outcome = c.request(ctl::guarding::None{}, {command::Write{"G0 X2\n"}})) ==
                            ctl::RequestOutcome::sent)
    ++sent;
  EXPECT_EQ(outcome, ctl::RequestOutcome::full);
  EXPECT_GE(sent, 1000);
  const auto asked = std::chrono::steady_clock::now();
  c.link->close();
  ASSERT_TRUE(c.outputs.wait_closed());
  // The stalled write gives up within one 20 ms retry of seeing the close;
  // the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_FALSE(c.outputs.closed_error());
  EXPECT_EQ(c.peer->count("G0 X"), 0u);
}

TEST(ControllerThread, ASlowPeerOnlySlowsTheWrites) {
  Running c;
  c.peer->stall(true);
  c.request(ctl::guarding::None{}, {command::Write{"G0 X1\n"}, command::Write{"G0 X2\n"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.peer->count("G0 X"), 0u);
  c.peer->stall(false);
  ASSERT_TRUE(c.outputs.wait([&](auto&) { return c.peer->count("G0 X") == 2; }));
  EXPECT_EQ(c.peer->text().find("G0 X1\nG0 X2\n") != std::string::npos, true) << c.peer->text();
  std::lock_guard lock(c.outputs.mutex);
  for (auto& o : c.outputs.list) EXPECT_FALSE(std::holds_alternative<ctl::output::Closed>(o));
}

TEST(ControllerThread, TheSimulatorAnswersThePollsAndSendsItsSettings) {
  Outputs outputs;
  auto s = ctl::start(simulator::Simulated::create(1.0), cnc_controller::toolchange::policy::Pause{}, outputs.sink());
  ASSERT_TRUE(s);
  auto link = s->connection.link();
  ASSERT_TRUE(eventually([&] {
    auto snap = s->snapshot->copy();
    return !snap.state.settings.empty() && snap.state.status.state == "Idle";
  }));
  EXPECT_EQ(s->snapshot->copy().state.settings.count("$110"), 1u);
  link->close();
  EXPECT_TRUE(outputs.wait_closed());
  s->connection.join();
}

// A loopback Grbl stand-in that answers "ok" to every line and can stop
// reading for a while.
class TcpGrbl {
 public:
  TcpGrbl() { thread_ = std::thread([this] { serve(); }); }
  ~TcpGrbl() {
    done_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    listener_.close();
    if (thread_.joinable()) thread_.join();
  }
  std::string name() const { return "tcp://" + listener_.address(); }
  void pause_reading(bool on) { paused_ = on; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The controller greets the banner with "$$"; a run started before that is
  // thrown back by the banner, as after any restart of the controller.
  bool greeted(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& line : lines())
        if (line == "$$") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void serve() {
    int fd = ::accept(listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::send(fd, "Grbl 1.1h ['$' for help]\r\n", 26, MSG_NOSIGNAL);
    std::string pending;
    char buf[4096];
    while (!done_) {
      if (paused_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      timeval tv{0, 50000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        std::string answer;
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '?') answer += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
        }
        std::erase(line, '?');
        if (!line.empty()) {
          {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
          }
          answer += "ok\r\n";
        }
        if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  test_support::LoopbackSocket listener_{true, 1};
  std::atomic<bool> done_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The controller thread on a TcpGrbl, opened by its address as a machine is.
struct TcpRun {
  TcpGrbl peer;
  Outputs outputs;
  std::optional<ctl::Started> started;
  std::unique_ptr<ctl::Link> link;

  // Opens the stand-in and waits until the controller greeted its banner.
  ::testing::AssertionResult start() {
    auto transport = native::service::machine_opener()(peer.name(), {"Grbl", 115200, false, std::nullopt});
    if (!transport) return ::testing::AssertionFailure() << transport.error().message;
    auto s = ctl::start(std::move(*transport), cnc_controller::toolchange::policy::Pause{}, outputs.sink());
    if (!s) return ::testing::AssertionFailure() << "the controller thread did not start";
    started.emplace(std::move(*s));
    link = started->connection.link();
    if (!peer.greeted()) return ::testing::AssertionFailure() << "the banner was never greeted";
    return ::testing::AssertionSuccess();
  }
  ~TcpRun() {
    if (link) link->close();
    if (started) started->connection.join();
  }
  ctl::RequestOutcome request(std::vector<ctl::Command> commands) {
    auto r = std::make_unique<ctl::ControllerRequest>();
    r->commands = std::move(commands);
    return link->request(std::move(r));
  }
  auto received() { return started->snapshot->copy().sender.received; }
};

TEST(ControllerThread, ATcpPeerThatStopsReadingSlowsTheRunAndLosesNothing) {
  TcpRun c;
  ASSERT_TRUE(c.start());
  constexpr int kLines = 2000;
  c.request({command::Load{"tcp.nc", {}, program_of("tcp.nc", kLines)}});
  c.request({command::Start{}});
  ASSERT_TRUE(eventually([&] { return c.received() > 200; }, 60s));
  c.peer.pause_reading(true);
  // The answers already on their way are taken; then the run waits for the
  // peer: the count stands still over a whole second.
  bool still = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !still && std::chrono::steady_clock::now() < until;) {
    const auto before = c.received();
    std::this_thread::sleep_for(1s);
    still = c.received() == before;
  }
  EXPECT_TRUE(still) << "the run went on while the peer read nothing";
  const auto during = c.received();
  // A raw write far beyond what the socket buffers hold: the controller
  // thread waits for room in bounded steps.
  c.request({command::Write{std::string(8 << 20, ' ') + "\n"}});
  std::this_thread::sleep_for(300ms);
  c.link->close();
  ASSERT_TRUE(c.outputs.wait_closed());
  EXPECT_FALSE(c.outputs.closed_error());
  EXPECT_EQ(c.received(), during);  // nothing more was answered
  const auto lines = c.peer.lines();
  ASSERT_FALSE(lines.empty());
  // Every line the peer read came in program order, none twice or skipped.
  int expected = 0;
  for (const auto& line : lines) {
    if (line.rfind("G1 X", 0) != 0) continue;
    EXPECT_EQ(line, "G1 X" + std::to_string(expected) + " F1000");
    ++expected;
  }
  EXPECT_GT(expected, 200);
}

TEST(ControllerThread, ATcpRunCompletesThroughAPause) {
  TcpRun c;
  ASSERT_TRUE(c.start());
  constexpr int kLines = 1500;
  c.request({command::Load{"tcp2.nc", {}, program_of("tcp2.nc", kLines)}});
  c.request({command::Start{}});
  ASSERT_TRUE(eventually([&] { return c.received() > 100; }, 60s));
  c.peer.pause_reading(true);
  std::this_thread::sleep_for(700ms);
  c.peer.pause_reading(false);
  ASSERT_TRUE(eventually([&] { return c.received() >= kLines; }, 120s));
  int expected = 0;
  for (const auto& line : c.peer.lines()) {
    if (line.rfind("G1 X", 0) != 0) continue;
    EXPECT_EQ(line, "G1 X" + std::to_string(expected) + " F1000");
    ++expected;
  }
  EXPECT_EQ(expected, kLines);
  c.link->close();
  EXPECT_TRUE(c.outputs.wait_closed());
}

}  // namespace

namespace {

TEST(ControllerThread, DroppingEveryLinkEndsTheConnection) {
  auto peer = std::make_shared<Peer>();
  Outputs outputs;
  std::thread thread;
  {
    auto s = ctl::start(std::make_unique<PeerTransport>(peer), cnc_controller::toolchange::policy::Pause{},
                        outputs.sink());
    ASSERT_TRUE(s);
    auto link = s->connection.link();
    auto second = s->connection.link();
    second.reset();
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(outputs.mutex);
    for (auto& o : outputs.list) EXPECT_FALSE(std::holds_alternative<ctl::output::Closed>(o));
  }  // the connection and the last link go
  ASSERT_TRUE(outputs.wait_closed());
  EXPECT_FALSE(outputs.closed_error());
  std::lock_guard lock(peer->mutex);
  EXPECT_TRUE(peer->writer_closed);
}

}  // namespace
