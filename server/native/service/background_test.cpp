/*
 * Tests the tasks that feed the actor without an actor: the test holds the receiving end of the
 * input queue and plays its part by answering, dropping or ignoring each `Open`. The reconnect
 * task runs on a short period against a fake lister, and counting the listings shows whether it is
 * still ticking. The last two tests check plain value types and need no runtime.
 */
#include "server/native/service/background.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/native/owners.hpp"
#include "server/runtime/testing.hpp"

namespace {

using namespace std::chrono_literals;
namespace svc = native::service;
namespace in = native::service::input;

// The reconnect task against a fake lister and a test-held input queue that
// stands in for the actor.
struct Reconnect {
  std::unique_ptr<rt::Runtime> runtime = rt::testing::make_runtime();
  std::mutex mutex;
  // Guarded by the mutex above, because the lister runs on a worker while the test changes the
  // list.
  std::vector<svc::PortInfo> listed;
  std::atomic<int> listings{0};
  machine::store::ConfigStore store{machine::store::MachineConfig{}, std::filesystem::path(::testing::TempDir()) /
                                                                          "reconnect" / "vantrel-config.json"};
  rt::watch::Sender<bool> shutdown = rt::watch::channel(false).first;
  rt::watch::Sender<std::optional<std::string>> open_port = rt::watch::channel(std::optional<std::string>()).first;
  // Empty until `start` creates the queue, so `next_open` and `opens` may be called only after it.
  std::optional<rt::mpsc::Receiver<svc::Input>> inputs;
  rt::JoinHandle<void> task;

  void remember(const std::string& port) {
    auto locked = store.lock();
    // Remembers the port with fixed options, which the first test expects back in the request.
    locked->connection = machine::connection::RememberedConnection{port, {"Grbl", 250000, false, std::nullopt}};
  }
  void start() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<svc::Input>();
    inputs.emplace(std::move(rx));
    auto lister = [this] {
      ++listings;
      std::lock_guard lock(mutex);
      return svc::PortsResult(listed);
    };
    // A period of 50 ms: a window of 300 ms spans about six ticks, enough for an unwanted `Open`
    // to show up.
    task = runtime->spawn(svc::reconnect_task(machine::connection::MachineConnection(store), svc::Machine(tx), lister,
                                              open_port.subscribe(), shutdown.subscribe(), 50ms));
  }
  ~Reconnect() {
    // Dropping the queue first releases requests still in it. The join then has to come before the
    // members go, because the lister and the task use them.
    inputs.reset();
    shutdown.send_replace(true);
    (void)task.blocking_join();
  }
  // The first Open input to arrive; none when nothing came for a long time.
  std::optional<in::Open> next_open(std::chrono::milliseconds limit = rt::testing::hang_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto i = inputs->recv_timeout(5ms);
      // Other kinds of input are taken from the queue and discarded.
      if (i && std::holds_alternative<in::Open>(*i)) return std::move(std::get<in::Open>(*i));
    }
    return std::nullopt;
  }
  // The Open inputs that arrive within `window`: for what must not come.
  std::vector<in::Open> opens(std::chrono::milliseconds window) {
    std::vector<in::Open> out;
    const auto end = std::chrono::steady_clock::now() + window;
    // Runs for the whole window even after a hit, so that a second request would be found too.
    while (std::chrono::steady_clock::now() < end) {
      auto i = inputs->recv_timeout(5ms);
      if (i && std::holds_alternative<in::Open>(*i)) out.push_back(std::move(std::get<in::Open>(*i)));
    }
    return out;
  }
};

TEST(RememberedPortReconnect, OpensAListedPortOnceItComesBackAndNotWhileOpen) {
  Reconnect r;
  r.remember("/dev/ttyUSB0");
  r.start();
  // Not plugged in: it keeps listing and opens nothing.
  EXPECT_TRUE(rt::testing::eventually([&] { return r.listings.load() >= 2; }));
  // The port is remembered but not listed, so the ticks pass without a request.
  EXPECT_TRUE(r.opens(300ms).empty());
  {
    std::lock_guard lock(r.mutex);
    r.listed = {{"/dev/ttyUSB0", {}, false}};
  }
  auto first = r.next_open();
  ASSERT_TRUE(first);
  // `first` still holds the acknowledgement, and that alone keeps the task waiting.
  EXPECT_TRUE(r.opens(300ms).empty());  // one attempt in flight at a time
  EXPECT_EQ(first->port, "/dev/ttyUSB0");
  EXPECT_FALSE(first->requester);
  // No "pin" key, since none was remembered.
  EXPECT_EQ(first->options, json::Value({{"controllerType", "Grbl"}, {"baudrate", 250000}, {"rtscts", false}}));
  // Answered: the attempt ends; the port is open now, so nothing more.
  r.open_port.send_replace("/dev/ttyUSB0");
  // Answered after the open port was published. The other way round, a tick in between would find
  // the port closed and ask again.
  first->ack({nullptr});
  EXPECT_TRUE(r.opens(300ms).empty());
  // It vanishes again (the connection closed by itself) and comes back.
  r.open_port.send_replace(std::nullopt);
  auto again = r.next_open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(r.opens(300ms).empty());
  const int listed_before = r.listings.load();
  // Destroys the last holder of the sender, which ends the wait without a value.
  again->ack = nullptr;  // dropped unanswered: also ends the attempt
  // The task goes back to its ticks: it lists the ports again.
  EXPECT_TRUE(rt::testing::eventually([&] { return r.listings.load() > listed_before; }));
}

TEST(RememberedPortReconnect, NetworkMachinesAreNotListedButABareSchemeIs) {
  Reconnect r;
  r.remember("tcp://127.0.0.1:2323");
  r.start();
  auto open = r.next_open();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->port, "tcp://127.0.0.1:2323");
  // The request came although the lister was never asked: a network machine cannot appear in a
  // port list.
  EXPECT_EQ(r.listings.load(), 0);

  Reconnect bare;
  bare.remember("tcp://");
  bare.start();
  EXPECT_TRUE(rt::testing::eventually([&] { return bare.listings.load() >= 1; }));
  // A scheme without a host is treated like a local port, and the empty list does not contain it.
  EXPECT_TRUE(bare.opens(200ms).empty());
}

TEST(RememberedPortReconnect, NothingIsRememberedNothingIsDone) {
  Reconnect r;
  r.start();
  EXPECT_TRUE(r.opens(200ms).empty());
  // The task gives up before listing when there is nothing to look for.
  EXPECT_EQ(r.listings.load(), 0);
}

TEST(PairingWatcher, EveryChangeIsOnePairingChangedUntilShutdown) {
  auto runtime = rt::testing::make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<svc::Input>();
  auto [pairing_tx, pairing_rx] = rt::watch::channel(0);
  auto [stop_tx, stop_rx] = rt::watch::channel(false);
  auto task = runtime->spawn(svc::pairing_task(std::move(pairing_rx), svc::Machine(tx), std::move(stop_rx)));
  pairing_tx.send_replace(1);
  // Waits for the first input before making the second change: a watch keeps just the latest
  // value, so two quick changes could arrive as one.
  ASSERT_TRUE(rt::testing::eventually([&] { return rx.size() >= 1; }));
  pairing_tx.send_replace(2);
  ASSERT_TRUE(rt::testing::eventually([&] { return rx.size() >= 2; }));
  EXPECT_EQ(rx.size(), 2u);
  stop_tx.send_replace(true);
  EXPECT_TRUE(task.blocking_join());
}

TEST(ManualOutputs, OwnersFollowTheCommands) {
  native::owners::ManualOutputs owners;
  owners.attribute("a", "jog:start");
  owners.attribute("b", "jog:start");
  owners.attribute("a", "laserpointer:on");
  owners.attribute("c", "gcode");
  // The later jog start takes over from "a", while "gcode" changes no owner.
  EXPECT_EQ(owners.jog, std::optional<std::string>("b"));
  EXPECT_EQ(owners.laser, std::optional<std::string>("a"));
  owners.attribute("c", "jogCancel");
  owners.attribute("c", "lasertest:off");
  // The outputs are cleared although "c" owned neither of them: whoever stops an output ends its
  // ownership.
  EXPECT_FALSE(owners.jog);
  EXPECT_FALSE(owners.laser);
}

TEST(ServedProgram, FindsTheLoadedProgramEvenWithoutAJob) {
  struct Program final : svc::StoredProgram {
    explicit Program(std::string s) : sum(std::move(s)) {}
    std::string sum;
    const std::string& sha256() const override { return sum; }
    support::Result<std::unique_ptr<cnc_controller::program::ByteStream>> open() const override {
      // The lookup compares checksums and never reads the program, so opening may fail.
      return support::fail("not needed");
    }
    std::uint64_t size() const override { return 0; }
  };
  svc::Served served;
  served.loaded = std::make_shared<Program>("aa");
  served.product = std::make_shared<Program>("bb");
  // Compares pointers, so the very object must be returned, not an equal one.
  EXPECT_EQ(served.program("aa"), served.loaded);
  EXPECT_EQ(served.program("bb"), served.product);
  EXPECT_EQ(served.program("cc"), nullptr);
}

}  // namespace
