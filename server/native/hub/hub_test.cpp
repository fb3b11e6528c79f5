/*
 * Drives a Hub through its public methods, with a fake link where the controller would be, and
 * checks what leaves it. Input reaches the hub in three ways: calls in the name of an app,
 * controller outputs carrying a connection id, and a shared snapshot that the test replaces.
 * Results are read from the queued events, the requests recorded in `sent` and the answers
 * collected by the acks. Events and recorded requests pile up until they are taken or cleared, so
 * a test empties both before the step it measures. The last tests call the hub's free helper
 * functions directly, without a Hub.
 */
#include "server/native/hub/hub.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/native/hub/test_link.hpp"

namespace {

namespace hub = native::hub;
namespace svc = native::service;
namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
using json::Value;

using hub::testing::FakeLink;
using hub::testing::kA;
using hub::testing::kB;
using hub::testing::Sent;

// Members are built in the order they are declared, and the hub's initializer copies `store` and
// captures `this` to read `now`, so both must stay above `h`. Each test gets a fresh fixture and
// so a hub with no port open.
struct Fixture : ::testing::Test {
  machine::store::ConfigStore store{machine::store::MachineConfig{}, "/nonexistent/vantrel-config.json"};
  // Milliseconds. The hub's clock reads this member at each call, so a test lets time pass by
  // adding to it.
  std::int64_t now = 1'700'000'000'000;
  hub::Hub h{hub::Parts{store, [this] { return now; }}};
  Sent sent;
  // The hub gets this same pointer when the port opens, so a later replace() shows it a new
  // machine state without any controller event being sent.
  std::shared_ptr<native::controller::SharedSnapshot> snapshot =
      std::make_shared<native::controller::SharedSnapshot>(native::controller::Snapshot{});

  std::vector<std::string> names(const std::vector<svc::Emit>& emits) {
    std::vector<std::string> out;
    for (const auto& e : emits) out.push_back(e.event);
    return out;
  }
  // Opens "simulator" for app a (the save of the remembered port fails on
  // the missing folder and is only logged).
  void open_port() {
    // Opening takes two calls: open() only hands back the port to open with its options, and
    // opened() then delivers the finished connection. The events of both are thrown away, so a
    // test starts with an empty queue.
    h.connect(kA);
    auto to_open = h.open(kA, "simulator", Value::object(), nullptr);
    // A failed ASSERT returns from this helper only; the calling test would run on without an open
    // port.
    ASSERT_TRUE(to_open);
    // 7 is the connection's id. Controller outputs must carry it to be heard;
    // TheEndOfTheLinkAnswersPendingRequestsThenAnnounces shows one with id 6 being ignored.
    h.opened("simulator", to_open->options,
             svc::OpenedConnection{std::make_unique<FakeLink>(sent), snapshot, 7});
    (void)h.take_emits();
  }
  // Works on a copy of the current snapshot, so whatever an earlier step put there, such as a sub
  // state or a modal group, stays in place; only the state word and the workflow change.
  void set_state(std::string word, native::guard::Workflow workflow) {
    auto s = snapshot->copy();
    s.state.status.state = std::move(word);
    s.workflow = workflow;
    snapshot->replace(std::move(s));
  }
};

TEST_F(Fixture, StartupGreetsOnlyTheSocketAndMachineEventsWaitForTheOpen) {
  h.connect(kA);
  auto emits = h.take_emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "startup");
  // Recipients are a list of socket ids here. An event meant for all apps carries no list at all,
  // as with "serialport:change" further down.
  EXPECT_EQ(*emits[0].recipients, std::vector<std::string>{"a"});
  EXPECT_EQ(json::to_compact(emits[0].arguments[0]),
            R"({"baudrates":[],"loadedControllers":["Grbl"],"ports":[],"protocol":{"minClient":7,"version":7},"version":"0.6.0"})");
  // No port is open yet, so the answer comes from the snapshot of a never opened controller: idle,
  // not held and without a job.
  auto health = h.health();
  EXPECT_EQ(health["jobActive"], false);
  EXPECT_EQ(health["machineIdle"], true);
  EXPECT_EQ(health["held"], false);
  EXPECT_TRUE(health["job"].is_null());
}

// The health is told again only when something it says has changed, and what
// is told is the health as asked for in full: the machine service publishes
// it after every input from this alone.
TEST_F(Fixture, TheHealthIsToldAgainOnlyWhenWhatItSaysChanged) {
  using W = native::guard::Workflow;
  // The steps run in order on one hub, each starting from the state the one before left. `told`
  // says whether the health differs from the one last told, so moving or dropping a step can
  // change what later ones expect.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool told;
  };
  // The first look is told although nothing has happened, because there is no earlier health to
  // compare with. An app connecting or an idle machine's port opening changes none of the facts,
  // so neither is told.
  const std::vector<Step> steps{
      {"the first look", [] {}, true},
      {"nothing happened", [] {}, false},
      {"an app came", [this] { h.connect(kA); }, false},
      {"a port opened, the machine idle", [this] { open_port(); }, false},
      {"the machine runs a program", [this] { set_state("Run", W::running); }, true},
      {"the same again", [this] { set_state("Run", W::running); }, false},
      {"the program is paused", [this] { set_state("Hold", W::paused); }, true},
      {"the machine is held by a reset", [this] {
         // The word stays "Hold" and the workflow stays paused; only the sub state moves, so the
         // change that is told comes from it alone.
         auto s = snapshot->copy();
         s.state.status.sub_state = 1;
         snapshot->replace(std::move(s));
       }, true},
      {"the program ended", [this] { set_state("Idle", W::idle); }, true},
      {"a jog, some time later", [this] {
         // The snapshot still says "Idle" after this command, so the difference comes from the
         // command itself: the hub keeps the time of the last manual activity, taken from the
         // clock that was just moved.
         now += 5000;
         h.command(kA, "simulator", "jog:start", {Value{{"axes", {{"x", 1}}}, {"feedrate", 500}}}, nullptr);
       }, true},
      {"the machine jogs", [this] { set_state("Jog", W::idle); }, true},
  };
  for (const auto& step : steps) {
    step.act();
    auto told = h.health_if_changed();
    EXPECT_EQ(told.has_value(), step.told) << step.what;
    if (told) {
      EXPECT_EQ(json::to_compact(*told), json::to_compact(h.health())) << step.what;
    }
  }
}

TEST_F(Fixture, TwoAppsOpeningTogetherBothGetTheReplayAndOneChangeGoesToAll) {
  h.connect(kA);
  h.connect(kB);
  (void)h.take_emits();
  // All three open requests share this list, so it also records the order in which they were
  // answered.
  std::vector<std::string> answers;
  auto ack = [&answers](std::vector<Value> v) { answers.push_back(json::to_compact(Value(v))); };
  // Only the first request gets a port to open. The second, for the same port, joins as a waiter
  // and gets nothing back, so the port is not opened twice.
  auto first = h.open(kA, "simulator", Value::object(), ack);
  ASSERT_TRUE(first);
  EXPECT_FALSE(h.open(kB, "simulator", Value::object(), ack));
  // Another port while this one opens is refused.
  EXPECT_FALSE(h.open(kB, "/dev/ttyUSB0", Value::object(), ack));
  auto refused = h.take_emits();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(json::to_compact(refused[0].arguments[0]),
            R"({"command":"open","port":"/dev/ttyUSB0","reason":"This server already drives the machine on simulator. Close it first."})");
  h.opened("simulator", first->options, svc::OpenedConnection{std::make_unique<FakeLink>(sent), snapshot, 1});
  auto emits = h.take_emits();
  // One "serialport:change" for all apps plus ten replay events for each of the two waiting apps:
  // 1 + 2 * 10 = 21.
  ASSERT_EQ(emits.size(), 21u);
  EXPECT_EQ(emits[0].event, "serialport:change");
  EXPECT_FALSE(emits[0].recipients);
  const std::vector<std::string> replay{"serialport:open", "controller:settings", "controller:capabilities",
                                        "controller:state", "feeder:status", "sender:status", "job:unloaded",
                                        "workflow:state", "singleblock:state", "homing:state"};
  auto got = names(emits);
  // Index 0 is the change; 1 to 10 are the replay for a and 11 to 20 the one for b. The replays
  // follow each other whole, they are not interleaved.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 11), replay);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 11, got.begin() + 21), replay);
  EXPECT_EQ(*emits[1].recipients, std::vector<std::string>{"a"});
  EXPECT_EQ(*emits[11].recipients, std::vector<std::string>{"b"});
  // The refusal comes first because it was answered at once, while both accepted requests had to
  // wait for opened(). A single null is the answer for success.
  EXPECT_EQ(answers, (std::vector<std::string>{R"(["This server already drives the machine on simulator. Close it first."])",
                                               "[null]", "[null]"}));
  // b is a member through its first request; the refused one for another port did not cost it that
  // place.
  EXPECT_EQ(h.members(), (std::set<std::string>{"a", "b"}));
}

TEST_F(Fixture, ALeavingAppsJogIsCancelledWhateverTheWorkflow) {
  // The second round reuses the open port but starts from the "Jog" state of the first, so the
  // state is set back to "Idle" before the new jog. b has to connect again because the first round
  // ended with its leaving.
  for (auto workflow : {native::guard::Workflow::idle, native::guard::Workflow::paused}) {
    sent.requests.clear();
    // h.open_port() asks the hub for the name of the open port, while the fixture's open_port()
    // opens one; only the first round needs the latter.
    if (!h.open_port()) open_port();
    h.connect(kB);
    set_state("Idle", native::guard::Workflow::idle);
    h.command(kB, "simulator", "jog:start", {Value{{"axes", {{"x", 1}}}, {"feedrate", 500}}}, nullptr);
    // The hub notes which app's jog is under way, and disconnect() goes by this note. b never
    // opened the port itself, yet its command is taken and it becomes the owner.
    ASSERT_EQ(h.manual_outputs().jog, "b");
    set_state("Jog", workflow);
    // Drops the jog start, so that the count below covers only what the leaving causes.
    sent.requests.clear();
    h.disconnect("b");
    ASSERT_EQ(sent.requests.size(), 1u);
    ASSERT_EQ(sent.requests[0]->commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cmd::JogCancel>(sent.requests[0]->commands[0]));
    // The cancel carries no condition on the workflow, so it also goes out in the paused round.
    EXPECT_TRUE(std::holds_alternative<native::controller::guarding::None>(sent.requests[0]->guard));
    EXPECT_FALSE(h.manual_outputs().jog);
  }
}

TEST_F(Fixture, ALeavingAppSwitchesOffOnlyTheLaserItStillHasOnWhileNoProgramRuns) {
  using W = native::guard::Workflow;
  // Each case has b switch a laser on, lets `later` ms pass, perhaps with a run in between, and
  // then has b leave under the given workflow. `off` tells whether the hub must switch the laser
  // off.
  struct Case {
    const char* what;
    const char* command;
    std::vector<Value> arguments;
    std::int64_t later;   // ms from the command to the app's leaving
    bool run_between;     // a program ran (and ended) in between
    W workflow;           // when the app leaves
    bool off;
  };
  // The second argument of "lasertest:on" is its duration in ms. With 2000 the test still counts
  // as on after 1999 ms and as over after exactly 2000; a duration of 0 sets no end, so it is
  // still on after 60000.
  const std::vector<Case> cases{
      {"a laser pointer, idle", "laserpointer:on", {Value(10)}, 60'000, false, W::idle, true},
      {"a timed test still on, idle", "lasertest:on", {Value(5), Value(2000)}, 1999, false, W::idle, true},
      {"a timed test whose time is up", "lasertest:on", {Value(5), Value(2000)}, 2000, false, W::idle, false},
      {"an untimed test, idle", "lasertest:on", {Value(5), Value(0)}, 60'000, false, W::idle, true},
      {"a laser pointer, while a program runs", "laserpointer:on", {Value(10)}, 10, false, W::running, false},
      {"a timed test, while a program is paused", "lasertest:on", {Value(5), Value(2000)}, 10, false, W::paused,
       false},
      {"a laser pointer, after a run took the machine over", "laserpointer:on", {Value(10)}, 10, true, W::idle,
       false},
  };
  open_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.connect(kB);
    set_state("Idle", W::idle);
    h.command(kB, "simulator", c.command, c.arguments, nullptr);
    ASSERT_EQ(h.manual_outputs().laser, "b");
    now += c.later;
    // A run starting takes the laser away from b, and the run's end does not give it back. The
    // workflow is idle again when b leaves, so only the lost ownership explains why nothing is
    // sent.
    if (c.run_between) {
      h.controller(7, native::controller::output::Event{cc::controller::event::WorkflowChanged{
                          cc::controller::Workflow::Running}});
      h.controller(7, native::controller::output::Event{cc::controller::event::WorkflowChanged{
                          cc::controller::Workflow::Idle}});
    }
    // The program or the test left the spindle on.
    auto s = snapshot->copy();
    s.state.status.state = c.workflow == W::running ? "Run" : c.workflow == W::paused ? "Hold" : "Idle";
    s.workflow = c.workflow;
    // The spindle is on in every case, so a missing switch-off can't be put down to a spindle that
    // was already off.
    s.state.modal = {cc::dialect::ModalGroup{"spindle", {"M3"}}};
    snapshot->replace(std::move(s));
    sent.requests.clear();
    h.disconnect("b");
    // The same LaserTestOff command ends both a laser pointer and a laser test, and it must be the
    // one command of the one request.
    const bool switched_off =
        sent.requests.size() == 1 && sent.requests[0]->commands.size() == 1 &&
        std::holds_alternative<cmd::LaserTestOff>(sent.requests[0]->commands[0]);
    EXPECT_EQ(switched_off, c.off);
    // Nothing at all may go to the controller here, not merely no switch-off, since a program may
    // be running.
    if (!c.off) {
      EXPECT_TRUE(sent.requests.empty());
    }
    // The ownership is dropped whether or not a command was sent, so the next case starts without
    // an owner.
    EXPECT_FALSE(h.manual_outputs().laser);
    (void)h.take_emits();
  }
}

TEST_F(Fixture, RawWritesAndTheirRefusals) {
  open_port();
  // U+0085 goes out as its single byte without the newline that was asked for, while "G0 X1" gets
  // it. During a run a G-code line is refused but "!" passes, as a realtime character. An empty
  // text is still sent, as zero bytes.
  struct Case {
    std::string data;
    bool newline;
    native::guard::Workflow workflow;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"\u0085", true, native::guard::Workflow::idle, std::string("\x85")},
      {"G0 X1", true, native::guard::Workflow::idle, std::string("G0 X1\n")},
      {"G0 X1", false, native::guard::Workflow::running, std::nullopt},
      {"!", false, native::guard::Workflow::running, std::string("!")},
      {"", false, native::guard::Workflow::idle, std::string()},
  };
  for (const auto& c : cases) {
    sent.requests.clear();
    (void)h.take_emits();
    // The machine word stays "Idle" in every case, so a refusal follows from the workflow alone.
    set_state("Idle", c.workflow);
    h.write(kA, "simulator", c.data, c.newline);
    if (!c.bytes) {
      // The hub itself refuses the line, before anything reaches the link; a refusal by the
      // controller side is tested in AControllerRefusalAnswersInTheRequestersName.
      EXPECT_TRUE(sent.requests.empty()) << c.data;
      auto emits = h.take_emits();
      ASSERT_EQ(emits.size(), 1u);
      EXPECT_EQ(emits[0].event, "command:rejected");
      EXPECT_EQ(emits[0].arguments[0]["reason"], "A job is running. Pause it before sending commands.");
      continue;
    }
    ASSERT_EQ(sent.requests.size(), 1u) << c.data;
    EXPECT_EQ(std::get<cmd::Write>(sent.requests[0]->commands[0]).bytes, *c.bytes);
  }
  // A port that is not open sends nothing.
  sent.requests.clear();
  h.write(kA, "/dev/other", "G0", true);
  EXPECT_TRUE(sent.requests.empty());
}

TEST_F(Fixture, OverridesSendTheirRealtimeIndexOrNothing) {
  open_port();
  // The expected pair is the realtime kind and its index: kind 5 for feed, 6 for spindle, 7 for
  // rapid. A feed step of 10 gives index 1 and no argument gives 0, but a step of 5 has no index,
  // so nothing is sent. The text "50" counts as the number 50.
  struct Case {
    const char* command;
    Value argument;
    std::optional<std::pair<int, int>> realtime;
  } cases[] = {
      {"feedOverride", 10, std::pair{5, 1}}, {"feedOverride", 5, std::nullopt},
      {"feedOverride", nullptr, std::pair{5, 0}}, {"spindleOverride", -1, std::pair{6, 4}},
      {"rapidOverride", 100, std::pair{7, 0}}, {"rapidOverride", 25, std::pair{7, 2}},
      {"rapidOverride", "50", std::pair{7, 1}},
  };
  for (const auto& c : cases) {
    sent.requests.clear();
    std::vector<Value> arguments;
    // Null in the table stands for a command sent without any argument, not for one sent with a
    // null.
    if (!c.argument.is_null()) arguments.push_back(c.argument);
    h.command(kA, "simulator", c.command, arguments, nullptr);
    if (!c.realtime) {
      EXPECT_TRUE(sent.requests.empty()) << c.command;
      continue;
    }
    ASSERT_EQ(sent.requests.size(), 1u) << c.command;
    auto rt = std::get<cmd::Realtime>(sent.requests[0]->commands[0]);
    EXPECT_EQ(std::pair(int(rt.kind), int(rt.index)), *c.realtime) << c.command;
  }
}

TEST_F(Fixture, GcodeLinesDropBlankPiecesAndVariablesMakeAMacro) {
  open_port();
  // The text splits into "G0 X1", an empty piece, two spaces and "G1 Y2"; the two blank pieces are
  // dropped, and so are the carriage returns.
  h.command(kA, "simulator", "gcode", {Value("G0 X1\r\n\r\n  \nG1 Y2")}, nullptr);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(std::get<cmd::Lines>(sent.requests[0]->commands[0]).lines, (std::vector<std::string>{"G0 X1", "G1 Y2"}));
  // A second argument with variables turns the same text into one macro, its remaining lines
  // joined by newlines, instead of a list of lines. The requests are not cleared in this test, so
  // the index grows with each command.
  h.command(kA, "simulator", "gcode", {Value("G0 X1\r\n\r\n  \nG1 Y2"), Value{{"z", 3}}}, nullptr);
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(std::get<cmd::Macro>(sent.requests[1]->commands[0]).content, "G0 X1\nG1 Y2");
  // An array gives its elements as lines, and a number among them is sent as its text.
  h.command(kA, "simulator", "gcode", {Value::array({"G0 X1", 5})}, nullptr);
  EXPECT_EQ(std::get<cmd::Lines>(sent.requests[2]->commands[0]).lines, (std::vector<std::string>{"G0 X1", "5"}));
}

TEST_F(Fixture, TheEndOfTheLinkAnswersPendingRequestsThenAnnounces) {
  open_port();
  std::vector<std::string> answers;
  auto ack = [&answers](std::vector<Value> v) { answers.push_back(json::to_compact(Value(v))); };
  h.command(kA, "simulator", "lasermode:set", {Value(true)}, ack);
  h.command(kA, "simulator", "lasermode:set", {Value(false)}, ack);
  // Each request that awaits an answer takes the next number. Opening the port took none, so the
  // two commands make it 2.
  EXPECT_EQ(h.request_counter(), 2u);
  h.close(kA, "simulator", ack);
  EXPECT_EQ(sent.closes, 1);
  // An output of another connection is ignored.
  h.controller(6, native::controller::output::Closed{});
  // Asking for the close does not end the connection: the port stays open, and the close
  // unanswered, until the controller's own Closed output arrives.
  EXPECT_TRUE(h.open_port());
  h.controller(7, native::controller::output::Closed{});
  EXPECT_FALSE(h.open_port());
  // The two waiting commands fail first, in the order they were sent, and only then is the close
  // answered with null for success.
  EXPECT_EQ(answers, (std::vector<std::string>{R"(["The machine was disconnected."])",
                                               R"(["The machine was disconnected."])", "[null]"}));
  auto emits = h.take_emits();
  // The close goes to the members only and the change to everyone. The list of members is emptied
  // at the same time, although a is still connected.
  ASSERT_EQ(names(emits), (std::vector<std::string>{"serialport:close", "serialport:change"}));
  EXPECT_EQ(*emits[0].recipients, std::vector<std::string>{"a"});
  EXPECT_FALSE(emits[1].recipients);
  EXPECT_TRUE(h.members().empty());
}

TEST_F(Fixture, AControllerThatStopsAnsweringIsToldToTheMembersAsAnError) {
  open_port();
  // b is connected but never opened the port, so its absence from the recipients shows that
  // members alone are told.
  h.connect(kB);
  (void)h.take_emits();
  set_state("Run", native::guard::Workflow::running);
  h.controller(7, native::controller::output::Event{cc::controller::event::NotAnswering{}});
  auto emits = h.take_emits();
  ASSERT_EQ(names(emits), std::vector<std::string>{"controller:error"});
  EXPECT_EQ(*emits[0].recipients, std::vector<std::string>{"a"});
  EXPECT_EQ(json::to_compact(emits[0].arguments.at(0)),
            R"({"code":null,"message":"The controller is not answering.","type":"unknown"})");
  EXPECT_TRUE(sent.requests.empty()) << "the run is left as it is";
}

TEST_F(Fixture, AControllerRefusalAnswersInTheRequestersName) {
  open_port();
  std::vector<std::string> answers;
  h.command(kA, "simulator", "lasermode:set", {Value(true)},
            [&answers](std::vector<Value> v) { answers.push_back(json::to_compact(Value(v))); });
  ASSERT_EQ(sent.requests.size(), 1u);
  // The reply part sent along with the request comes back unchanged; from it the hub finds the
  // waiting ack and the command's name for the rejection event.
  h.controller(7, native::controller::output::Refused{sent.requests[0]->reply, native::guard::Refusal::running});
  EXPECT_EQ(answers, std::vector<std::string>{R"(["A job is running. Pause it before sending commands."])"});
  auto emits = h.take_emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(json::to_compact(emits[0].arguments[0]),
            R"({"command":"lasermode:set","port":"simulator","reason":"A job is running. Pause it before sending commands."})");
}

TEST_F(Fixture, SettingLinesAreDescribedAndOwnPollsStaySilent) {
  open_port();
  auto receive = [&](std::string line, cc::dialect::Response response) {
    h.controller(7, native::controller::output::Event{cc::controller::event::Received{line, response}});
  };
  // "$110" has a known description, which is added to the line; "$200" has none and passes as it
  // came. The status report was not asked for by an app, so it gives no "serialport:read".
  receive("$110=5000.000", cc::dialect::reply::Setting{"$110", "5000.000", ""});
  receive("$200=1", cc::dialect::reply::Setting{"$200", "1", ""});
  receive("<Idle|MPos:0,0,0>", cc::dialect::reply::Status{});
  auto emits = h.take_emits();
  std::vector<std::string> lines;
  for (const auto& e : emits)
    if (e.event == "serialport:read") lines.push_back(e.arguments[0].get<std::string>());
  EXPECT_EQ(lines, (std::vector<std::string>{"$110=5000.000 (X-axis maximum rate, mm/min)", "$200=1"}));
}

TEST_F(Fixture, ARunTheControllerEndsLeavesRunningForTheApps) {
  open_port();
  namespace ev = cc::controller::event;
  auto event = [&](cc::controller::Event e) { h.controller(7, native::controller::output::Event{std::move(e)}); };
  // Taking the events empties the queue, so each call gives only the workflow states since the
  // call before.
  auto workflow_states = [&] {
    std::vector<std::string> out;
    for (const auto& e : h.take_emits())
      if (e.event == "workflow:state") out.push_back(e.arguments[0].get<std::string>());
    return out;
  };
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  EXPECT_EQ(workflow_states(), std::vector<std::string>{"running"});
  // What the controller queues when it restarts mid-run.
  event(ev::WorkflowChanged{cc::controller::Workflow::Idle});
  // The stop arrives after the workflow is already idle. Exactly one "idle" is expected, so it
  // must neither repeat that state nor bring "running" back.
  event(ev::ProgramStopped{std::string(cc::controller::kControllerRestarted)});
  EXPECT_EQ(workflow_states(), std::vector<std::string>{"idle"});
}

TEST(ToolChangeSettings, PoliciesAndDefaults) {
  using namespace cc::toolchange;
  // Without a policy the program pauses at a tool change. The text "1" is read as the number 1,
  // while 2.5 and -1, which match no policy, fall back to the pause.
  EXPECT_TRUE(std::holds_alternative<policy::Pause>(hub::tool_change_settings(Value::object(), Value::object())));
  EXPECT_TRUE(std::holds_alternative<policy::PassThrough>(
      hub::tool_change_settings(Value::object(), Value{{"toolChangePolicy", "1"}})));
  for (double p : {2.5, -1.0})
    EXPECT_TRUE(std::holds_alternative<policy::Pause>(
        hub::tool_change_settings(Value::object(), Value{{"toolChangePolicy", p}})));
  // The plate is found although its id differs in case, and its thickness given as text becomes
  // 12.5. A probe command that is not a text is replaced by G38.2.
  auto two = std::get<ManualToolChange>(hub::tool_change_settings(
      Value{{"probe", Value{{"tools", Value::array({Value{{"id", "plate-a"}, {"thickness", "12.5"}}})}}}},
      Value{{"toolChangePolicy", 2}, {"touchPlateId", "Plate-A"}, {"toolProbeCommand", 5}}));
  EXPECT_EQ(two.tool_probe_command, "G38.2");
  EXPECT_EQ(two.tool_probe_distance, 1);
  EXPECT_EQ(two.tool_probe_feedrate, 10);
  // Positions that were not set are NaN rather than 0, since 0 would be a valid coordinate.
  EXPECT_TRUE(std::isnan(two.tool_change_x) && std::isnan(two.tool_probe_z));
  EXPECT_EQ(two.touch_plate_height, 12.5);
  // The plates are the "tools" of the "probe" setting; a bare list names none.
  auto listed = std::get<ManualToolChange>(hub::tool_change_settings(
      Value{{"probe", Value::array({Value{{"id", "plate-a"}, {"thickness", "12.5"}}})}},
      Value{{"toolChangePolicy", 2}, {"touchPlateId", "plate-a"}, {"touchPlateHeight", 3}}));
  // With no plate found, the height comes from the tool settings' own "touchPlateHeight".
  EXPECT_EQ(listed.touch_plate_height, 3);
  auto four = std::get<ManualToolChange>(hub::tool_change_settings(
      Value::object(), Value{{"toolChangePolicy", 4}, {"toolProbeCustomCommands", "G0 Z5\nM0\n"},
                             {"toolProbeCommand", ""}}));
  // The commands are split at each newline and blank ones are kept, unlike those of "gcode": the
  // newline at the end leaves an empty last line.
  EXPECT_EQ(std::get<method::Custom>(four.probe_method).commands, (std::vector<std::string>{"G0 Z5", "M0", ""}));
  // An empty text is still a text, so it is kept and the default probe command does not step in.
  EXPECT_EQ(four.tool_probe_command, "");
}

TEST(BytesOf, RealtimeCharactersBecomeOneByte) {
  // In UTF-8 this character takes two bytes, C2 85; the result must be 85 alone.
  EXPECT_EQ(hub::bytes_of("\u0085"), "\x85");
  EXPECT_EQ(hub::bytes_of("\u00ff"), "\xff");
  // U+0100 is the first character above the one-byte range, so it keeps its two UTF-8 bytes.
  EXPECT_EQ(hub::bytes_of("\u0100"), "\u0100");
  EXPECT_EQ(hub::bytes_of("é"), "\xe9");
  EXPECT_EQ(hub::bytes_of(""), "");
}

}  // namespace
