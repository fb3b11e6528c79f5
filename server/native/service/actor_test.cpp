/*
 * Runs a real `svc::Actor` on its own runtime and replaces what surrounds it: the hub, the
 * sockets, the pairing source, the port opener and the port lister. A test sends inputs through
 * the `Machine` handle; the fake hub turns the calls it gets into lines of text in a shared
 * `Record`, and the test waits for a number of lines before it compares them. Settings travel the
 * other way: the test writes answers into the `Record` under its mutex and the hub returns them
 * when the actor asks. Inputs are handled in order, so an input with a visible hub call also
 * serves as a marker that the silent ones before it are done.
 */
#include "server/native/service/actor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "server/runtime/testing.hpp"
#include "server/simulator/simulated.hpp"

namespace {

using namespace std::chrono_literals;
namespace svc = native::service;
namespace in = native::service::input;
using svc::Client;

// Shared between the test thread and the actor's hub.
struct Record {
  // Guards the plain fields, which the test thread and the actor both touch; the atomics are read
  // without it. It is not recursive, so code that holds it must not call `add`, `seen` or
  // `wait_for`.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<svc::Emit> emits;
  // Emits the hub makes only once `release` holds: the tests use them for
  // what the hub queues in answer to something it did not see itself.
  std::vector<svc::Emit> held;
  // Evaluated by `take_emits` while the mutex above is held, so it must not read this record
  // through `seen`; looking at a socket is fine, as sockets have a mutex of their own.
  std::function<bool()> release;
  json::Value health = json::Value::object();
  std::uint64_t generation = 0;
  std::optional<std::string> open_port;
  // Returned by each `open` until the test replaces it, unlike `to_open`, which is handed out once
  // and then cleared.
  std::optional<svc::PortToOpen> accept_open;
  std::optional<svc::PortToOpen> to_open;
  // While set, each load is refused with it; when empty, a load succeeds.
  std::optional<svc::LoadRefusal> load_refusal;
  std::vector<svc::OpenResult> opened;
  std::unique_ptr<native::controller::Link> link;
  // `CountingLink` keeps a reference to this counter. Members are destroyed in reverse order, so
  // `link` goes after the counter, and the link's destructor must therefore not touch it.
  std::atomic<int> link_closed{0};
  // What the hub answers a stopping actor that asks whether it is done.
  std::atomic<bool> settled{true};
  // History saves the hub hands the actor at its next flush.
  std::vector<svc::HistorySave> saves;

  // Takes the mutex itself, so a hub method calls it either before it locks or after its lock has
  // ended.
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The actor handles its inputs one at a time, each followed by its flush:
  // once the hub saw the call of an input, every input before it is done.
  bool wait_for(std::size_t n) {
    // Compares with >=, so calls beyond `n` do not make the wait fail; tests that care about extra
    // calls compare the whole list afterwards.
    return rt::testing::eventually([&] { return seen().size() >= n; });
  }
};

// Counts explicit `close` calls and nothing else: destroying the link leaves the counter alone, so
// a count of 0 means nobody cut the connection. A request is dropped and reported as sent.
class CountingLink final : public native::controller::Link {
 public:
  explicit CountingLink(std::atomic<int>& closed) : closed_(closed) {}
  native::controller::RequestOutcome request(std::unique_ptr<native::controller::ControllerRequest>) override {
    return native::controller::RequestOutcome::sent;
  }
  void close() override { ++closed_; }

 private:
  std::atomic<int>& closed_;
};

// Holds no state beyond the pointer to the `Record`, which the test shares, so the record can
// still be read after the actor has ended and destroyed its hub.
class RecordingHub final : public svc::HubPort {
 public:
  explicit RecordingHub(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void connect(const Client& c) override { r_->add("connect " + c.socket_id); }
  void disconnect(const std::string& id) override { r_->add("disconnect " + id); }
  std::optional<svc::PortToOpen> open(std::optional<Client> who, const std::string& port, const json::Value& options,
                                      svc::Ack ack) override {
    // The requester is part of the text: a null client, as in a reopen, gives "open /dev/x by
    // nobody null" when the options are JSON null as well.
    r_->add("open " + port + (who ? " by " + who->socket_id : " by nobody") + " " + json::to_compact(options));
    // Several tests send a null acknowledgement, hence the check. The answer goes out before the
    // port to open is returned, and without the mutex held.
    if (ack) ack({nullptr});
    std::lock_guard lock(r_->mutex);
    return r_->accept_open;
  }
  void opened(const std::string& port, const svc::ConnectionOptions&, svc::OpenResult result) override {
    // The text is built first, because the result is moved from below. A failure carries its
    // message; a success gives its number, as in "connection 1".
    std::string text = std::holds_alternative<std::string>(result)
                           ? std::get<std::string>(result)
                           : "connection " + std::to_string(std::get<svc::OpenedConnection>(result).id);
    {
      std::lock_guard lock(r_->mutex);
      // The record takes over the link, so that `link()` can hand it to the actor later. The
      // result stored next keeps its number but no longer its link.
      if (auto* c = std::get_if<svc::OpenedConnection>(&result)) r_->link = std::move(c->link);
      r_->opened.push_back(std::move(result));
    }
    // Added last, after the lock has ended: a test that sees this line finds the link and the
    // result already stored.
    r_->add("opened " + port + ": " + text);
  }
  void close(const Client& c, const std::string& port, svc::Ack) override { r_->add("close " + c.socket_id + " " + port); }
  void forget(const Client& c, const std::string& port, svc::Ack) override {
    r_->add("forget " + c.socket_id + " " + port);
  }
  void command(const Client& c, const std::string& port, const std::string& name, std::vector<json::Value> args,
               svc::Ack) override {
    // Only the number of arguments is kept: {"G0", 1} is recorded as 2.
    r_->add("command " + c.socket_id + " " + port + " " + name + " " + std::to_string(args.size()));
  }
  void write(const Client& c, const std::string& port, const std::string& data, bool newline) override {
    r_->add("write " + c.socket_id + " " + port + " " + data + (newline ? " +nl" : ""));
  }
  std::optional<svc::LoadRefusal> load_program(const std::string& port, const std::string& name,
                                               std::optional<svc::Uploader>, json::Value, svc::Pin,
                                               std::move_only_function<void(svc::LoadReply)> reply,
                                               std::shared_ptr<job::work::Early>) override {
    r_->add("load " + port + " " + name);
    std::lock_guard lock(r_->mutex);
    // A refusal is returned without calling `reply`, so it is left to the actor to pass it on to
    // whoever waits for the upload.
    if (r_->load_refusal) return r_->load_refusal;
    // The job is taken at once: the state changes as the answer goes out.
    r_->health = json::Value{{"served", name}};
    // Called with the mutex held and after `health` was changed; the actor must hold this answer
    // back until it has published that change, which a test below checks.
    reply(json::Value{{"id", "j1"}, {"revision", 1}});
    return std::nullopt;
  }
  void job_request(const Client& c, const std::string& event, std::vector<json::Value>, svc::Ack) override {
    r_->add("job " + c.socket_id + " " + event);
  }
  void validated(svc::WorkBox) override { r_->add("validated"); }
  void prepared(svc::WorkBox) override { r_->add("prepared"); }
  void stored(svc::WorkBox) override { r_->add("stored"); }
  void planned(svc::WorkBox) override { r_->add("planned"); }
  void located(svc::WorkBox) override { r_->add("located"); }
  void estimated(std::uint64_t g, svc::WorkBox e) override {
    // The box is only tested for null: generation 4 with no estimate becomes "estimated 4 none".
    r_->add("estimated " + std::to_string(g) + (e ? " some" : " none"));
  }
  void machine_setting_saved(const json::Value& v) override { r_->add("settings " + json::to_compact(v)); }
  void tool_settings_changed() override { r_->add("tool settings"); }
  void ports_listed(const std::string& id, std::vector<svc::PortInfo> ports) override {
    r_->add("ports " + id + " " + std::to_string(ports.size()));
  }
  void controller(std::uint64_t id, native::controller::Output o) override {
    // Records the position of the output's type in its variant, not its content; `Closed` shows up
    // as 2 in the expectations.
    r_->add("controller " + std::to_string(id) + " " + std::to_string(o.index()));
  }
  std::optional<svc::PortToOpen> take_to_open() override {
    std::lock_guard lock(r_->mutex);
    // Clears the value as it is taken, so one request leads to one opening however often the actor
    // asks.
    return std::exchange(r_->to_open, std::nullopt);
  }
  job_library::estimate::Limits machine_limits() const override { return {}; }
  bool hold_job() override {
    r_->add("hold");
    return true;
  }
  void reset_job(bool reset) override { r_->add(reset ? "reset yes" : "reset no"); }
  void recorded() override { r_->add("recorded"); }
  void shut_down() override { r_->add("shut down"); }
  bool settled() const override { return r_->settled.load(); }
  cnc_controller::toolchange::Config tool_change_config() const override {
    return cnc_controller::toolchange::policy::Pause{};
  }
  std::vector<svc::Emit> take_emits() override {
    std::lock_guard lock(r_->mutex);
    // Held emits move over once the condition is true, behind those already queued, and leave in
    // this same call. Without a `release` function they stay held.
    if (!r_->held.empty() && r_->release && r_->release()) {
      for (auto& e : r_->held) r_->emits.push_back(std::move(e));
      r_->held.clear();
    }
    return std::exchange(r_->emits, {});
  }
  svc::QueuedWork take_work() override {
    std::lock_guard lock(r_->mutex);
    svc::QueuedWork work;
    // Emptied as it is taken; otherwise each later flush would start the same saves again.
    work.history = std::exchange(r_->saves, {});
    return work;
  }
  json::Value health() const override {
    std::lock_guard lock(r_->mutex);
    return r_->health;
  }
  std::uint64_t served_generation() const override {
    std::lock_guard lock(r_->mutex);
    return r_->generation;
  }
  std::optional<std::string> loaded_sha256() const override { return std::nullopt; }
  svc::Served served() const override { return {}; }
  std::optional<std::string> open_port() const override {
    std::lock_guard lock(r_->mutex);
    return r_->open_port;
  }
  native::controller::Link* link() override {
    std::lock_guard lock(r_->mutex);
    // The record keeps ownership; the pointer is valid until `opened` stores another link or the
    // record goes.
    return r_->link.get();
  }

 private:
  std::shared_ptr<Record> r_;
};

// Keeps each event as its name, a space and its arguments as compact JSON, for example "all [1]".
// A disconnect is merely counted and sends no `Disconnected` input, so the actor goes on treating
// the socket as connected.
struct FakeSocket final : svc::Sockets {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> disconnects{0};
  void emit(std::string_view event, std::vector<json::Value> args) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + json::to_compact(json::Value(args)));
  }
  // Writes out what goes to several sockets as the app sockets do: once, by
  // the first of them; `encodes` counts the writings, across sockets.
  std::shared_ptr<std::atomic<int>> encodes = std::make_shared<std::atomic<int>>(0);
  void emit_shared(const svc::SharedEvent& shared) override {
    // The encoded form lives in the shared event, so the first socket to see it fills it in and
    // the later ones skip this. What is stored does not matter here, only that it is there.
    if (!shared.encoded.has_value()) {
      shared.encoded = shared.event;
      ++*encodes;
    }
    emit(shared.event, shared.arguments);
  }
  void disconnect() override { ++disconnects; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct FakePairing final : svc::Pairing {
  // Mutable because the actor reads through const methods while the test thread changes the two
  // fields.
  mutable std::mutex mutex;
  std::optional<svc::PendingPairing> request;
  std::vector<std::string> devices;
  std::optional<svc::PendingPairing> pending() const override {
    std::lock_guard lock(mutex);
    return request;
  }
  std::vector<std::string> device_ids() const override {
    std::lock_guard lock(mutex);
    return devices;
  }
};

// Carries no data: the fake hub does not look into the results it is given.
struct WorkDone final : svc::WorkResult {};

// An actor running on its own runtime, driven from the test thread.
struct Harness {
  // Declared first so that it is destroyed last, after the task handle and the channel ends below
  // it.
  std::unique_ptr<rt::Runtime> runtime = rt::testing::make_runtime();
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
  std::atomic<int> opener_calls{0};
  std::optional<svc::Machine> machine;
  // The receiver half made here is dropped; the constructor subscribes a new one for the actor.
  rt::watch::Sender<bool> shutdown = rt::watch::channel(false).first;
  rt::watch::Receiver<json::Value> health_rx;
  rt::watch::Receiver<std::optional<std::string>> port_rx;
  rt::JoinHandle<void> task;
  // Looked up at each opening, so a test can replace it between two. No lock guards it: replace it
  // only when the previous opening has been reported. Until replaced, it fails with the text "no
  // machine at " and the port.
  std::function<svc::TransportResult(const std::string&)> open_with = [](const std::string& port) {
    return svc::TransportResult(cnc_controller::transport::io_fail(cnc_controller::transport::ErrorKind::NotFound,
                                                                   "no machine at " + port));
  };

  // The two receivers start on throwaway channels and get the real ones in the body, once the
  // sender halves that go to the actor exist.
  explicit Harness(svc::Actor::StopLimits limits = {}) : health_rx(rt::watch::channel(json::Value()).second), port_rx(rt::watch::channel(std::optional<std::string>()).second) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<svc::Input>();
    machine.emplace(tx);
    auto [health_tx, health] = rt::watch::channel(json::Value::object());
    auto [served_tx, served] = rt::watch::channel(svc::Served{});
    auto [port_tx, port] = rt::watch::channel(std::optional<std::string>());
    health_rx = std::move(health);
    port_rx = std::move(port);
    // Captures the harness itself, so the harness must outlive the actor; the destructor sees to
    // that by joining.
    auto opener = [this](const std::string& port, const svc::ConnectionOptions&) {
      ++opener_calls;
      return open_with(port);
    };
    auto lister = [] {
      // Two ports, whatever the test: a `List` from s2 is therefore recorded as "ports s2 2".
      return svc::PortsResult(std::vector<svc::PortInfo>{{"/dev/ttyUSB0", {}, false}, {"/dev/ttyUSB1", {}, false}});
    };
    auto actor = std::make_unique<svc::Actor>(std::make_unique<RecordingHub>(record), *machine, opener, lister,
                                              pairing, svc::Publishers{std::move(health_tx), std::move(served_tx),
                                                                       std::move(port_tx)});
    // Has to come before the spawn, which moves the actor into its task.
    actor->set_stop_limits(limits);
    auto stop = shutdown.subscribe();
    task = runtime->spawn(svc::Actor::run(std::move(actor), std::move(rx), std::move(stop)));
  }
  ~Harness() {
    // Stops the actor and joins it before any member goes, since the opener still uses them. Tests
    // that stopped the actor themselves pass here a second time, so the result of the join is
    // ignored.
    shutdown.send_replace(true);
    (void)task.blocking_join();
  }
  void send(svc::Input i) { machine->send(std::move(i)); }
};

Client client(const std::string& id, const std::string& device = "d1") { return Client{id, device, "Phone"}; }

// Sends 18 inputs and expects 17 calls, because the failed listing must not reach the hub. The
// order of the list is part of the check.
TEST(MachineActor, RoutesEachInputToItsHubCall) {
  Harness h;
  auto [hold_tx, hold_rx] = rt::oneshot::channel<bool>();
  auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
  h.send(in::Close{client("s1"), "/dev/a", nullptr});
  h.send(in::Forget{client("s1"), "/dev/a", nullptr});
  h.send(in::Command{client("s1"), "/dev/a", "gcode", {"G0", 1}, nullptr});
  h.send(in::Write{client("s1"), "/dev/a", "G0 X1", true});
  h.send(in::JobRequest{client("s1"), "job:check", {}, nullptr});
  h.send(in::Validated{std::make_unique<WorkDone>()});
  h.send(in::Prepared{std::make_unique<WorkDone>()});
  h.send(in::Stored{std::make_unique<WorkDone>()});
  h.send(in::MachineSettingSaved{json::Value({{"a", 1}})});
  h.send(in::ToolSettingsChanged{});
  // A null box is a valid input: it reaches the hub and is recorded as "none".
  h.send(in::Estimated{4, nullptr});
  h.send(in::Planned{std::make_unique<WorkDone>()});
  h.send(in::Located{std::make_unique<WorkDone>()});
  // A listing that failed: the hub hears nothing of it, so no line for s1 follows.
  h.send(in::PortsListed{"s1", cnc_controller::transport::io_fail(cnc_controller::transport::ErrorKind::Other, "x")});
  // Runs the lister of the harness. Its result reaches the hub after the inputs queued behind it,
  // which is why "ports s2 2" is expected last.
  h.send(in::List{"s2"});
  h.send(in::HoldJob{std::move(hold_tx)});
  h.send(in::ResetJob{true, std::move(done_tx)});
  h.send(in::Controller{3, native::controller::output::Closed{}});
  ASSERT_TRUE(h.record->wait_for(17));
  EXPECT_EQ(h.record->seen(), (std::vector<std::string>{
                                  "close s1 /dev/a", "forget s1 /dev/a", "command s1 /dev/a gcode 2",
                                  "write s1 /dev/a G0 X1 +nl", "job s1 job:check", "validated", "prepared",
                                  "stored", "settings {\"a\":1}", "tool settings", "estimated 4 none", "planned",
                                  "located", "hold", "reset yes", "controller 3 2", "ports s2 2"}));
  // Compares the received optional with true, so a sender dropped without an answer fails the test
  // too. The value is what `hold_job` returned.
  EXPECT_EQ(hold_rx.blocking_recv(), true);
  EXPECT_TRUE(done_rx.blocking_recv());
}

// The hub tells a run's end only once its record is saved: each save, done
// or failed, comes back to it.
TEST(MachineActor, EveryHistorySaveComesBackToTheHubOnceItIsOver) {
  Harness h;
  std::atomic<int> saved{0};
  {
    std::lock_guard lock(h.record->mutex);
    // The save refers to a local that is destroyed before the harness. Waiting for both "recorded"
    // lines below ensures that neither save still runs by then.
    h.record->saves.push_back([&saved]() -> support::Result<svc::SavedRecord> {
      ++saved;
      return svc::SavedRecord{"1700000000000", "Completed"};
    });
    h.record->saves.push_back([&saved]() -> support::Result<svc::SavedRecord> {
      ++saved;
      // The failed save must produce the same "recorded" call as the one that worked; a hub that
      // waited for success alone would never see the run end.
      return support::fail(support::Error("the disk is full"));
    });
  }
  // The next flush (of an input, or of a tick) starts them.
  h.send(in::ToolSettingsChanged{});
  ASSERT_TRUE(rt::testing::eventually([&] { return std::ranges::count(h.record->seen(), "recorded") == 2; }));
  // Two calls for two saves: neither was started twice by a later flush.
  EXPECT_EQ(saved.load(), 2);
}

TEST(MachineActor, AnImmediateLoadRefusalAnswersTheUploadOnce) {
  Harness h;
  {
    std::lock_guard lock(h.record->mutex);
    // Stays set, but the test sends a single load.
    h.record->load_refusal = svc::LoadRefusal{409, "A job is running."};
  }
  auto [tx, rx] = rt::oneshot::channel<svc::LoadReply>();
  h.send(in::LoadProgram{"/dev/a", "part.nc", std::nullopt, json::Value::object(), nullptr, std::move(tx)});
  auto reply = rx.blocking_recv();
  // Two layers are checked: the outer one says that an answer came at all, the inner one whether
  // it is the job or a refusal.
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().status, 409u);
  EXPECT_EQ(reply->error().message, "A job is running.");
}

// A client that acts on the upload's answer must find the state it changed.
TEST(MachineActor, AnUploadIsAnsweredOnceTheStateItChangedIsPublished) {
  Harness h;
  (void)h.health_rx.borrow_and_update();
  auto [tx, rx] = rt::oneshot::channel<svc::LoadReply>();
  h.send(in::LoadProgram{"/dev/a", "part.nc", std::nullopt, json::Value::object(), nullptr, std::move(tx)});
  auto reply = rx.blocking_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply);
  EXPECT_EQ(**reply, (json::Value{{"id", "j1"}, {"revision", 1}}));
  // Read at once, without waiting: if the answer left before the health was published, this would
  // still find the old value.
  EXPECT_EQ(h.health_rx.borrow(), (json::Value{{"served", "part.nc"}}));
}

// Each accepted opening adds two lines, "open" and "opened", so the waits go 2, 4, 6. The seventh
// line is the first output of the connection that succeeded.
TEST(MachineActor, OpensOnlyGrblAndNumbersSuccessfulConnections) {
  Harness h;
  {
    std::lock_guard lock(h.record->mutex);
    h.record->accept_open = svc::PortToOpen{"/dev/x", {"Smoothie", 115200, false, std::nullopt}};
  }
  h.send(in::Open{"/dev/x", client("s1"), json::Value::object(), nullptr});
  ASSERT_TRUE(h.record->wait_for(2));
  EXPECT_EQ(h.record->seen()[1], "opened /dev/x: Not supported controller: Smoothie");
  // The controller type is rejected before the opener is tried.
  EXPECT_EQ(h.opener_calls.load(), 0);

  {
    std::lock_guard lock(h.record->mutex);
    // Upper case here, lower case further down and "Grbl" elsewhere: the type is accepted in each
    // spelling.
    h.record->accept_open = svc::PortToOpen{"/dev/x", {"GRBL", 115200, false, std::nullopt}};
  }
  h.send(in::Open{"/dev/x", std::nullopt, nullptr, nullptr});
  ASSERT_TRUE(h.record->wait_for(4));
  EXPECT_EQ(h.record->seen()[2], "open /dev/x by nobody null");
  EXPECT_EQ(h.record->seen()[3], "opened /dev/x: no machine at /dev/x");
  EXPECT_EQ(h.opener_calls.load(), 1);

  // Set after the fourth line was seen, when the previous opening is over and nothing else reads
  // the function.
  h.open_with = [](const std::string&) {
    return svc::TransportResult(std::unique_ptr<cnc_controller::transport::Transport>(simulator::Simulated::create(1.0)));
  };
  {
    std::lock_guard lock(h.record->mutex);
    h.record->accept_open = svc::PortToOpen{"simulator", {"grbl", 115200, false, std::nullopt}};
    // The fake hub does not derive this from the opening; the test sets it beforehand so that a
    // flush has a port to publish.
    h.record->open_port = "simulator";
  }
  h.send(in::Open{"simulator", std::nullopt, nullptr, nullptr});
  ASSERT_TRUE(h.record->wait_for(6));
  EXPECT_EQ(h.record->seen()[5], "opened simulator: connection 1");  // the failed open did not count
  // Outputs of the new controller thread come back tagged with its number.
  ASSERT_TRUE(h.record->wait_for(7));
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix; the kind of output is left open.
  EXPECT_EQ(h.record->seen()[6].rfind("controller 1 ", 0), 0u) << h.record->seen()[6];
  // The open port is published.
  EXPECT_TRUE(rt::testing::eventually([&] { return h.port_rx.borrow() == std::optional<std::string>("simulator"); }))
      << h.port_rx.borrow().value_or("none");
}

TEST(MachineActor, AReopenAskedForDuringAControllerOutputIsOpened) {
  Harness h;
  {
    std::lock_guard lock(h.record->mutex);
    h.record->to_open = svc::PortToOpen{"/dev/next", {"Grbl", 9600, false, std::nullopt}};
  }
  // The request is already waiting when this output is handled. No "open" line is expected,
  // because the hub itself asked and nobody sent an `Open`.
  h.send(in::Controller{1, native::controller::output::Closed{}});
  ASSERT_TRUE(h.record->wait_for(2));
  EXPECT_EQ(h.record->seen(), (std::vector<std::string>{"controller 1 2", "opened /dev/next: no machine at /dev/next"}));
}

TEST(MachineActor, FlushSendsQueuedEventsToConnectedRecipientsOnly) {
  Harness h;
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  // One counter for both sockets, so it counts written events rather than deliveries.
  b->encodes = a->encodes;
  h.send(in::Connected{client("a"), a});
  h.send(in::Connected{client("b"), b});
  ASSERT_TRUE(h.record->wait_for(2));
  {
    // Queued by the hub in the same turn as the job event, whenever the
    // actor's flushes after the connects or its ticks happen to come.
    std::lock_guard lock(h.record->mutex);
    h.record->held.push_back({"all", {1}, std::nullopt});
    // Without a recipient list an event goes to every connected socket; with one it goes to those
    // named. "gone" was never connected and must be skipped without harm to "b".
    h.record->held.push_back({"some", {2}, std::vector<std::string>{"b", "gone"}});
    // True once b has the job event, so the held emits cannot leave in an earlier flush. This
    // locks the socket's mutex inside the record's; nothing takes them in the opposite order.
    h.record->release = [b] { return !b->seen().empty(); };
  }
  h.send(in::JobEvent{json::Value({{"k", 1}})});
  // One flush sends all three in order: once b has the last, a has all it gets.
  EXPECT_TRUE(rt::testing::eventually([&] { return b->seen().size() >= 3; }));
  EXPECT_EQ(a->seen(), (std::vector<std::string>{"job:event [{\"k\":1}]", "all [1]"}));
  EXPECT_EQ(b->seen(), (std::vector<std::string>{"job:event [{\"k\":1}]", "all [1]", "some [2]"}));
  // Each event is written out once, however many sockets it goes to.
  EXPECT_EQ(a->encodes->load(), 3);

  // A second Connected with the same id replaces the socket and greets again.
  auto a2 = std::make_shared<FakeSocket>();
  h.send(in::Connected{client("a"), a2});
  h.send(in::Disconnected{"b"});
  h.send(in::JobEvent{json::Value(2)});
  // Four lines are three connects and one disconnect. The job event makes no hub call, so its
  // arrival has to be awaited on the socket below.
  ASSERT_TRUE(h.record->wait_for(4));
  EXPECT_TRUE(rt::testing::eventually([&] { return !a2->seen().empty(); }));
  EXPECT_EQ(a2->seen(), (std::vector<std::string>{"job:event [2]"}));
  // The replaced socket and the disconnected one keep their old counts: neither got the second job
  // event.
  EXPECT_EQ(a->seen().size(), 2u);
  EXPECT_EQ(b->seen().size(), 3u);
  EXPECT_EQ(h.record->seen()[2], "connect a");
  EXPECT_EQ(h.record->seen()[3], "disconnect b");
}

TEST(MachineActor, HealthWakesReadersOnlyWhenItChanges) {
  Harness h;
  // Each input is followed by a second one: once the hub saw the second, the
  // flush after the first is over.
  h.send(in::ToolSettingsChanged{});
  h.send(in::ToolSettingsChanged{});
  ASSERT_TRUE(h.record->wait_for(2));
  (void)h.health_rx.borrow_and_update();
  h.send(in::ToolSettingsChanged{});
  h.send(in::ToolSettingsChanged{});
  ASSERT_TRUE(h.record->wait_for(4));
  // A vanished sender counts as changed here and as unchanged in the wait below, so in both places
  // it makes the test fail.
  EXPECT_EQ(h.health_rx.has_changed().value_or(true), false);
  {
    std::lock_guard lock(h.record->mutex);
    h.record->health = json::Value({{"status", "ok"}});
  }
  h.send(in::ToolSettingsChanged{});
  EXPECT_TRUE(rt::testing::eventually([&] { return h.health_rx.has_changed().value_or(false); }));
  EXPECT_EQ(h.health_rx.borrow(), json::Value({{"status", "ok"}}));
}

TEST(MachineActor, PairingRequestsAreAnnouncedOnceAndRevokedDevicesDropped) {
  Harness h;
  {
    std::lock_guard lock(h.pairing->mutex);
    h.pairing->request = svc::PendingPairing{"r1", true, json::Value({{"request_id", "r1"}})};
    h.pairing->devices = {"d1", "d2"};
  }
  h.send(in::PairingChanged{});  // r1 is announced (to nobody yet)
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  h.send(in::Connected{client("a", "d1"), a});
  h.send(in::Connected{client("b", "d2"), b});
  h.send(in::PairingChanged{});  // the same request again: the sockets were greeted with it at connect
  h.send(in::ToolSettingsChanged{});  // seen by the hub once the change before it was handled
  // Two connects and the marker. Pairing changes make no hub call, which is why a tool settings
  // input follows them.
  ASSERT_TRUE(h.record->wait_for(3));
  // One event, not two: the greeting at connect counts as the announcement, and the repeated
  // change adds nothing.
  EXPECT_EQ(a->seen(), (std::vector<std::string>{"pair:request [{\"request_id\":\"r1\"}]"}));
  {
    std::lock_guard lock(h.pairing->mutex);
    h.pairing->request = svc::PendingPairing{"r2", true, json::Value({{"request_id", "r2"}})};
    // Taking out d2 revokes the device of socket b, while a stays on d1.
    h.pairing->devices = {"d1"};
  }
  h.send(in::PairingChanged{});
  h.send(in::PairingChanged{});
  h.send(in::ToolSettingsChanged{});
  ASSERT_TRUE(h.record->wait_for(4));
  EXPECT_EQ(a->seen().size(), 2u);
  // The revoked device still received the new request, although it was told to disconnect.
  EXPECT_EQ(b->seen().back(), "pair:request [{\"request_id\":\"r2\"}]");
  EXPECT_EQ(a->disconnects.load(), 0);
  // The request is announced once for the two changes, but the device check runs at each of them.
  EXPECT_EQ(b->disconnects.load(), 2);  // once per change while it stays connected
}

TEST(MachineActor, ShutdownTakesTheEndOfTheConnectionAndOfItsRunUntilTheHubIsDone) {
  Harness h;
  // Keeps the stopping actor alive, so that it can be seen which inputs it still takes.
  h.record->settled = false;
  {
    std::lock_guard lock(h.record->mutex);
    h.record->open_port = "/dev/ttyUSB0";
    h.record->link = std::make_unique<CountingLink>(h.record->link_closed);
  }
  h.shutdown.send_replace(true);
  ASSERT_TRUE(h.record->wait_for(1));
  // A stopping server starts nothing new; the connection's end, the saved
  // run and the located stop line are what it waits for.
  h.send(in::ToolSettingsChanged{});
  h.send(in::Controller{1, native::controller::output::Closed{}});
  h.send(in::Located{});
  h.send(in::Recorded{});
  ASSERT_TRUE(h.record->wait_for(4));
  EXPECT_EQ(h.record->seen(), (std::vector<std::string>{"shut down", "controller 1 2", "located", "recorded"}));
  EXPECT_FALSE(h.task.is_finished());
  // No input follows this, so the actor has to notice by asking the hub again on its own.
  h.record->settled = true;
  ASSERT_TRUE(h.task.blocking_join());
  EXPECT_EQ(h.record->link_closed.load(), 0);  // it ended in order, by the hub
  h.send(in::ToolSettingsChanged{});  // logged and dropped
  std::this_thread::sleep_for(20ms);
  // An absence cannot be awaited, hence the short sleep before the count is compared.
  EXPECT_EQ(h.record->seen().size(), 4u);
}

TEST(MachineActor, AConnectionThatDoesNotEndIsCutAndTheStopEndsAtItsLimit) {
  // The hub never settles in this test and no connection end is sent, so these limits alone can
  // end the actor.
  Harness h(svc::Actor::StopLimits{100ms, 400ms});
  h.record->settled = false;
  {
    std::lock_guard lock(h.record->mutex);
    h.record->open_port = "/dev/ttyUSB0";
    h.record->link = std::make_unique<CountingLink>(h.record->link_closed);
  }
  h.shutdown.send_replace(true);
  ASSERT_TRUE(h.task.blocking_join());
  // Exactly one: the link is cut, and not again while the rest of the stop runs out.
  EXPECT_EQ(h.record->link_closed.load(), 1);
  EXPECT_EQ(h.record->seen(), (std::vector<std::string>{"shut down"}));
}

}  // namespace
