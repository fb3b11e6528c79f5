/*
 * Drives a real hub through the life of a served job (creating, validating, checking, starting,
 * running, stopping and planning a resume) with a fake link where the machine would be. The tests
 * play the actor around the hub: a request queues work, a helper takes the queue, carries it out
 * on the test's own thread and hands the result back, and the hub then answers or goes on. They
 * also play the controller, first replacing the shared snapshot and then sending the event, since
 * the hub reads both. The fixtures extend one another, from a plain job to a probed surface map,
 * to jobs of several pieces and to resume plans. Commands that reach the link, the clock and the
 * stores on disk are shared through the fixture, so tests clear or re-read them between steps.
 */
#include "server/native/hub/jobs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/hub/hub.hpp"
#include "server/native/hub/test_link.hpp"
#include "server/native/service/served_job.hpp"

namespace {

namespace hub = native::hub;
namespace svc = native::service;
namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
namespace ev = cc::controller::event;
using json::Value;

using hub::testing::FakeLink;
using hub::testing::kA;
using hub::testing::Sent;

// What one acknowledgement was called with.
struct Answer {
  // Stays unset until the hub answers, which is how the tests tell a request that still waits for
  // work or for the controller from one that was answered. A refusal is one value, a success with
  // a result is null followed by that result.
  std::optional<std::vector<Value>> values;
  // The callback holds a pointer to this Answer and writes through it whenever the hub replies,
  // which may be several steps after the request. The Answer therefore has to stay alive, at its
  // address, until then.
  svc::Ack ack() {
    return [this](std::vector<Value> v) { values = std::move(v); };
  }
  // The refusal's code, or "" on success.
  std::string code() const {
    // An empty code does not by itself prove success: it also comes back while no answer has
    // arrived, and when the refusal is plain text, such as the single value "Empty G-code". Tests
    // that must tell these apart look at `values` too. An object without a code gives "?".
    if (!values || values->size() != 1 || !(*values)[0].is_object()) return "";
    return (*values)[0].value("code", std::string("?"));
  }
  // Needs an answer that carries a result: with a lone refusal there is no second value and `at`
  // throws.
  const Value& result() const { return values->at(1); }
  // Null when the request succeeded, otherwise the refusal, which is an object with code and
  // message or a plain text.
  const Value& error() const { return values->at(0); }
};

// Six lines, and the count matters: the tests expect 6 as the line count of the stored source, and
// the sender reports are given a total of 6.
constexpr std::string_view kProgram = "G21\nG90\nG0 X1 Y1\nG1 X5 Y5 F600\nG1 X0 Y0\nM2\n";

// Members are built in the order they are declared, and the order is needed: the stores open
// inside `data`, and the history is opened on the program store. The hub is made later, in SetUp,
// so a derived fixture can swap a part such as `watch` or `history` before calling the base SetUp.
struct JobsTest : ::testing::Test {
  // Only the test's own name goes into the directory name, not the suite's, so two tests of the
  // same name in different fixtures would ask for the same directory.
  std::filesystem::path data = testing_child::fresh_dir(
      std::string("hub-jobs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  machine::store::ConfigStore store{machine::store::MachineConfig{}, data / "vantrel-config.json"};
  std::shared_ptr<programs::ProgramStore> programs = programs::ProgramStore::open(data);
  std::shared_ptr<history::HistoryStore> history = history::HistoryStore::open(data, programs);
  std::pair<hub::JobEventSender, rt::broadcast::Receiver<hub::DriverEvent>> events =
      rt::broadcast::channel<hub::DriverEvent>(hub::kJobEventCapacity);
  std::unique_ptr<hub::Hub> h;
  Sent sent;
  std::shared_ptr<native::controller::SharedSnapshot> snapshot =
      std::make_shared<native::controller::SharedSnapshot>(native::controller::Snapshot{});
  // The hub's clock. The hub is given a function that reads this member at each call, so time
  // stands still until a test moves it: adding 5000 during a run gives a record with a duration of
  // 5000 ms.
  std::int64_t now = 1'700'000'000'000;
  native::watch::WatchFolder watch{data / "watch"};

  // Builds the hub from the fixture's parts and opens the port, so each test begins with a
  // connected machine and no job. What the hub emitted on the way is thrown away at the end, and
  // later looks at the emits see just what the test caused.
  void SetUp() override {
    std::filesystem::create_directories(data / "watch");
    hub::Parts parts{store, [this] { return now; }};
    parts.programs = programs;
    parts.jobs = job::open(data, programs).opened;
    parts.history = history;
    parts.watch = watch;
    parts.job_events = events.first;
    parts.machine_name = "bench";
    h = std::make_unique<hub::Hub>(std::move(parts));
    h->connect(kA);
    // Opening takes two calls. The first only checks the request and gives the options to open
    // with; the hub counts as connected once the second hands it the link, the snapshot and the
    // connection's number.
    auto to_open = h->open(kA, "simulator", Value::object(), nullptr);
    ASSERT_TRUE(to_open);
    // The 7 has to equal `connection`, the number that `event` quotes with each controller event.
    // The link writes what it is sent into `sent`.
    h->opened("simulator", to_open->options, svc::OpenedConnection{std::make_unique<FakeLink>(sent), snapshot, 7});
    (void)h->take_emits();
  }

  // The number of the connection in use. A test that opens the port again under another number
  // sets this too, before it sends events for the new connection.
  std::uint64_t connection = 7;
  void event(cc::controller::Event e) { h->controller(connection, native::controller::output::Event{std::move(e)}); }
  // Changes only the snapshot, as a copy that replaces the old one whole; the hub is told nothing.
  // A run begins or ends in the hub's eyes when the matching event follows, so the tests call this
  // first and send the event second.
  void set_workflow(native::guard::Workflow w) {
    auto s = snapshot->copy();
    s.workflow = w;
    snapshot->replace(std::move(s));
  }
  // The hub's queued work, its history saves carried out at once as the
  // actor does, each told back to the hub; their outcomes go to `saved_runs`.
  std::vector<support::Result<svc::SavedRecord>> saved_runs;
  // Takes everything the hub has queued and returns it without the history saves, which have been
  // carried out. Each save is followed by `recorded`, the call that lets the hub tell the apps how
  // the run ended. Whatever the caller does not run from the returned work is lost, since the hub
  // has handed it over.
  svc::QueuedWork queued() {
    auto work = h->take_work();
    for (auto& save : std::exchange(work.history, {})) {
      saved_runs.push_back(save());
      h->recorded();
    }
    return work;
  }
  // Runs the queued blocking work of one kind and hands its results back.
  void run(std::vector<svc::Job> svc::QueuedWork::*queue) {
    // Taking the queue empties it for the other kinds as well, so work of a kind not asked for
    // here is dropped. `ready_job` can still run stores and then validations, because the
    // validation is queued only once the stored program has been handed back.
    auto work = queued();
    for (auto& job : work.*queue) {
      svc::Input input = job();
      // Each blocking job returns one of several inputs, and its type picks the hub method that
      // takes the result. A type not named here is ignored; estimates, lookups and plans have
      // helpers of their own.
      std::visit(
          [this](auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, svc::input::Stored>) h->stored(std::move(i.result));
            else if constexpr (std::is_same_v<T, svc::input::Validated>) h->validated(std::move(i.result));
            else if constexpr (std::is_same_v<T, svc::input::Prepared>) h->prepared(std::move(i.result));
          },
          input);
    }
  }
  // Sends the request as the app `kA`, with the body as its single argument. A refusal by the
  // first checks is there on return, while an accepted request often has no values yet and is
  // answered when a later step hands its work back.
  Answer request(const std::string& name, Value body) {
    Answer a;
    std::vector<Value> args;
    args.push_back(std::move(body));
    h->job_request(kA, name, std::move(args), a.ack());
    return a;
  }
  // Needs a served job. The reference is into the hub's own state, which a new job replaces, so
  // tests copy an id, name or checksum they want to compare with later.
  const hub::Job& job() const { return h->served_job()->job; }
  // Runs the estimate the hub asked for and hands it back; false when none
  // was asked for.
  bool estimate() {
    // The generation goes back with the result, and by it the hub recognises an estimate that
    // belongs to a program or to settings no longer in use.
    auto work = queued();
    if (!work.estimate) return false;
    svc::Input input = (*work.estimate)();
    auto& e = std::get<svc::input::Estimated>(input);
    h->estimated(e.generation, std::move(e.estimate));
    return true;
  }
  // The payload of the last "sender:status" the hub queued since the last
  // look, or none.
  std::optional<Value> last_status() {
    // Takes all waiting emits to find the last status, so the others are gone afterwards. A test
    // that also needs a "job:changed" from the same stretch has to collect it first.
    std::optional<Value> out;
    for (auto& e : h->take_emits())
      if (e.event == "sender:status") out = e.arguments.at(0);
    return out;
  }
  // One status of the sender, as the controller reports it, with the line
  // the machine is at.
  std::optional<Value> status(const cc::sender::SenderReport& report, std::uint64_t line) {
    // The event carries the sender's report but not the running line, which the hub can find only
    // in the snapshot. The snapshot is therefore replaced before the event is sent.
    auto s = snapshot->copy();
    s.line_running = line;
    s.sender = report;
    snapshot->replace(std::move(s));
    event(ev::SenderChanged{report});
    return last_status();
  }

  // A served job made from a stored program, validated: its product is ready.
  void ready_job() {
    // The pin is kept in a local for the whole helper, so the program stays held while the job
    // that will hold it is still being made.
    auto pin = programs->store_text(kProgram);
    ASSERT_TRUE(pin);
    auto created = request("job:create", Value{{"port", "simulator"},
                                               {"from", Value{{"kind", "source"}, {"sha256", (*pin)->hash()}}}});
    // At this point the request has passed its checks and merely queued a store. The job exists
    // after the store's result came back, with revision 1.
    EXPECT_FALSE(created.values) << "answered only once stored";
    run(&svc::QueuedWork::stores);
    ASSERT_EQ(created.code(), "");
    EXPECT_EQ(created.result()["revision"], 1);
    // The create is answered before this. Until the validation is handed back the product has no
    // checksum, and "job:check" and "job:start" both need one.
    run(&svc::QueuedWork::validations);
    ASSERT_TRUE(job().product && job().product->checksum);
  }
  // Reads the product's checksum without asking whether there is one, so it may be called only
  // after a validation. `check` is the fingerprint that "job:check" gave, or something else when a
  // test wants the refusal.
  Value start_body(const std::string& check) const {
    return Value{{"id", job().id}, {"revision", job().revision}, {"checksum", *job().product->checksum},
                 {"check", check}};
  }
  // Starts the served job with its check, runs it to its end on the
  // controller and saves it in the history; the record's id.
  std::string completed_run() {
    // The check is asked for immediately before the start, because a start is refused when its
    // fingerprint is not that of the job as it is now. The preparation then makes the program, and
    // the confirmations of the loads, at most four, bring the answer.
    auto started = request("job:start", start_body(fingerprint()));
    run(&svc::QueuedWork::starts);
    // The loads still pending are confirmed in order, the start's last.
    for (int i = 0; i < 4 && !started.values; ++i) event(ev::ProgramLoaded{6, job().name});
    EXPECT_EQ(started.code(), "");
    // Snapshot and event go in pairs: running begins the run in the job, idle and the finished
    // program end it.
    set_workflow(native::guard::Workflow::running);
    event(ev::WorkflowChanged{cc::controller::Workflow::Running});
    set_workflow(native::guard::Workflow::idle);
    event(ev::ProgramFinished{job().name});
    // Cleared before the save is carried out, so that the one entry counted below is the record of
    // this run and not of an earlier one in the same test.
    saved_runs.clear();
    (void)queued();
    EXPECT_EQ(saved_runs.size(), 1u);
    if (saved_runs.empty()) return "";
    const auto& saved = saved_runs[0];
    EXPECT_TRUE(saved) << saved.error().chain();
    return saved ? saved->id : "";
  }
  // A "job:create" carried through storing: the answer, with the served job
  // it made when it succeeded.
  Answer create(Value from) {
    // Fits creates that get past the first checks. One that is refused at once has its values
    // already and would fail the expectation, so those tests use `request` directly.
    auto a = request("job:create", Value{{"port", "simulator"}, {"from", std::move(from)}});
    EXPECT_FALSE(a.values) << "a create that passes its checks answers once stored";
    run(&svc::QueuedWork::stores);
    return a;
  }
  // Asks the hub for the fingerprint of the job as it is now. It goes stale when the warnings
  // change, so the tests fetch it anew for each start instead of keeping it.
  std::string fingerprint() {
    auto checked = request("job:check", Value{{"id", job().id}, {"revision", job().revision},
                                              {"checksum", *job().product->checksum}});
    EXPECT_EQ(checked.code(), "");
    return checked.result()["fingerprint"].get<std::string>();
  }
};


// The served job that has not run yet, and its program, outlive the
// machine service: the next start takes them up.
TEST_F(JobsTest, AServedJobComesBackAfterAnOrderlyStop) {
  ready_job();
  const std::string id = job().id;
  const auto source = data / "programs" / (job().source.sha256 + ".gcode");
  sent.requests.clear();  // the loads the controller would have held
  // Destroying the hub stands for the end of the service. The stores are then opened a second time
  // on the same directory, so what is found below can have come only from disk.
  h.reset();
  EXPECT_TRUE(std::filesystem::exists(source));
  auto again = programs::ProgramStore::open(data);
  auto history_again = history::HistoryStore::open(data, again);
  auto opened = job::open(data, again);
  // The sweep comes after the job was opened, since by then the job holds its source again. Swept
  // before that, the program would have no holder among the newly opened stores.
  again->collect();
  ASSERT_TRUE(opened.opened.job) << "the job is back";
  EXPECT_EQ(opened.opened.job->id, id);
  EXPECT_TRUE(std::filesystem::exists(source));
}

// Each request is wrong in one respect or stops at its first fault, so the code that comes back
// shows which check the hub makes first.
TEST_F(JobsTest, RequestsAreRefusedInTheirOrderWithTheirDetails) {
  ready_job();
  const std::string id = job().id;
  const std::string checksum = *job().product->checksum;
  struct Case {
    const char* name;
    std::string request;
    Value body;
    std::string code;
  };
  // Numbers are read strictly: a revision of 1.0 or "1" does not count as 1 and gives
  // "staleRevision", as a missing or older one would. Kinds are compared exactly, so "source "
  // with its blank is unknown. A body that is an array has no id to match, hence "notFound".
  const std::vector<Case> cases = {
      {"an unknown request", "job:remove", Value{{"id", id}}, "invalidRequest"},
      {"another job's id", "job:check", Value{{"id", "other"}, {"revision", 1}, {"checksum", checksum}}, "notFound"},
      {"a body that is no object", "job:check", Value::array({id}), "notFound"},
      {"a revision behind", "job:check", Value{{"id", id}, {"revision", 0}, {"checksum", checksum}}, "staleRevision"},
      {"a revision as text", "job:check", Value{{"id", id}, {"revision", "1"}, {"checksum", checksum}},
       "staleRevision"},
      {"a revision with a fraction", "job:check", Value{{"id", id}, {"revision", 1.0}, {"checksum", checksum}},
       "staleRevision"},
      {"a wrong checksum", "job:check", Value{{"id", id}, {"revision", 1}, {"checksum", "00"}}, "checksumMismatch"},
      {"a stale base of an update", "job:update", Value{{"id", id}, {"baseRevision", 2}}, "staleRevision"},
      {"a start from an unplanned line", "job:startFrom", Value{{"id", id}, {"revision", 1}, {"piece", 2}},
       "planNotCurrent"},
      {"a create for another port", "job:create", Value{{"port", "/dev/ttyUSB0"}}, "notConnected"},
      {"a create from nothing", "job:create", Value{{"port", "simulator"}}, "invalidRequest"},
      {"a create from a kind with a blank", "job:create",
       Value{{"port", "simulator"}, {"from", Value{{"kind", "source "}}}}, "invalidRequest"},
      {"a create from a program not stored", "job:create",
       Value{{"port", "simulator"}, {"from", Value{{"kind", "source"}, {"sha256", std::string(64, 'a')}}}},
       "notFound"},
  };
  for (const auto& c : cases) {
    auto a = request(c.request, c.body);
    EXPECT_EQ(a.code(), c.code) << c.name;
  }
  // Nothing refused changed the job.
  EXPECT_EQ(job().revision, 1u);

  // A revision ahead of the job is as stale as one behind. The refusal brings the current revision
  // and who made it, here 1 and "Phone", so that an app can catch up without asking again.
  auto stale = request("job:check", Value{{"id", id}, {"revision", 5}, {"checksum", checksum}});
  EXPECT_EQ(json::to_compact(stale.error()),
            R"({"code":"staleRevision","message":"Phone just changed this job. Here is its version.","revision":1,"updatedBy":"Phone"})");
  auto unknown = request("job:remove", Value::object());
  EXPECT_EQ(unknown.error()["message"], "Unknown request: job:remove");
  // The message quotes the port as it was read, and a missing port reads as empty text.
  auto port = request("job:create", Value::object());
  EXPECT_EQ(port.error()["message"], "Serial port \"\" not accessible");
}

TEST_F(JobsTest, AStartNeedsTheCheckOfTheJobAsItIsNow) {
  ready_job();
  const std::string print = fingerprint();
  EXPECT_EQ(print.size(), 64u);

  // The two ways to lack a valid check: null here means that the key is removed from the body
  // altogether, the other value is a text that matches nothing.
  for (const Value& check : {Value(nullptr), Value("not the fingerprint")}) {
    Value body = start_body("");
    if (check.is_null()) body.erase("check");
    else body["check"] = check;
    auto a = request("job:start", body);
    ASSERT_EQ(a.code(), "checkChanged");
    // The refusal carries the fingerprint and the warnings of now, equal to what "job:check"
    // answered, so an app can show them and ask again without another check.
    EXPECT_EQ(a.error()["fingerprint"], print);
    EXPECT_TRUE(a.error()["warnings"].is_array());
    EXPECT_EQ(a.error()["message"], "The warnings changed since you checked this job.");
  }
  // The check is compared before anything is prepared, so a refused start leaves no blocking work
  // behind.
  EXPECT_TRUE(queued().starts.empty());

  // Top of the program without a plan needs the same check.
  auto top = request("job:startFrom", Value{{"id", job().id}, {"revision", 1}, {"piece", 1}});
  EXPECT_EQ(top.code(), "planNotCurrent") << "nothing is loaded yet";
}

TEST_F(JobsTest, ARunningJobRefusesChangesOnlyAfterEveryOtherCheck) {
  ready_job();
  const std::string print = fingerprint();
  // The snapshot alone is enough to have the job treated as running; no event is sent here. Of the
  // starts that follow, the first is right in all but this and gets "jobInProgress", while a wrong
  // check or revision is named instead.
  set_workflow(native::guard::Workflow::running);
  EXPECT_EQ(request("job:start", start_body(print)).code(), "jobInProgress");
  EXPECT_EQ(request("job:start", start_body("x")).code(), "checkChanged") << "the check comes first";
  Value stale = start_body(print);
  stale["revision"] = 9;
  EXPECT_EQ(request("job:start", stale).code(), "staleRevision");
  EXPECT_EQ(request("job:update", Value{{"id", job().id}, {"baseRevision", 1}}).code(), "jobInProgress");
  EXPECT_EQ(request("job:unload", Value{{"id", job().id}}).code(), "jobInProgress");
  // A create differs from a start in its order: this same body, which names no source, is an
  // "invalidRequest" on an idle machine, but while a program runs that is said first.
  EXPECT_EQ(request("job:create", Value{{"port", "simulator"}}).code(), "jobInProgress");
  auto a = request("job:update", Value{{"id", job().id}, {"baseRevision", 1}});
  EXPECT_EQ(a.error()["message"], "The job is running: stop it before changing it.");
  EXPECT_EQ(job().revision, 1u);
}

TEST_F(JobsTest, AnUpdateMakesANewPendingRevisionAndAnOldValidationIsDropped) {
  ready_job();
  // A grid of two columns and one row that keeps both cells, [1,1] and [2,1], so the validated job
  // must describe two pieces.
  const Value grid = json::parse(
                         R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"grid","params":{"columns":2,"rows":1,"gap":1,"pitch":{"x":20,"y":0},"kept":[[1,1],[2,1]],"order":"rows","link":{"machineZ":-5,"spindleDwellSeconds":0}}}]})")
                         .value();
  // The base is the revision the app saw last; it has to equal the job's, and the update then
  // makes the next one, 2. The product falls back to pending without a checksum, so the new
  // revision cannot be started until its own validation is back.
  auto updated = request("job:update", Value{{"id", job().id}, {"baseRevision", 1}, {"recipe", grid}});
  ASSERT_EQ(updated.code(), "") << json::to_compact(updated.error());
  EXPECT_EQ(updated.result()["revision"], 2);
  EXPECT_EQ(job().revision, 2u);
  EXPECT_EQ(job().product->state, job_library::schema::ProductState::pending);
  EXPECT_FALSE(job().product->checksum);
  auto changed = h->take_emits();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front().event, "job:changed");
  // The revision it replaced is kept.
  EXPECT_TRUE(std::filesystem::exists(data / "jobs" / job().id / "1.json"));
  run(&svc::QueuedWork::validations);
  ASSERT_EQ(job().product->state, job_library::schema::ProductState::ready);
  ASSERT_TRUE(job().description);
  EXPECT_EQ(job().description->pieces.size(), 2u);
}

TEST_F(JobsTest, AStartIsCheckedAgainWhenItsProgramIsMade) {
  ready_job();
  // The machine went away while the program was made: the start is refused,
  // not sent nowhere.
  auto a = request("job:start", start_body(fingerprint()));
  EXPECT_FALSE(a.values);
  // The port closes between the acceptance of the start and the result of its preparation. The
  // work itself still succeeds, so the refusal has to come from the hub looking at the connection
  // again when the result arrives.
  h->controller(7, native::controller::output::Closed{});
  run(&svc::QueuedWork::starts);
  EXPECT_EQ(a.code(), "notConnected");
  EXPECT_EQ(a.error()["message"], "Serial port \"simulator\" not accessible");
}

TEST_F(JobsTest, AStartedJobRunsToAHistoryRecordAndItsEvents) {
  ready_job();
  auto receiver = h->subscribe_job_events();
  ASSERT_TRUE(receiver);
  // Drops the load of the source that the new job caused. From here on, the first request in
  // `sent` is the one made by the start.
  sent.requests.clear();
  auto a = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  ASSERT_EQ(sent.requests.size(), 1u);
  ASSERT_EQ(sent.requests[0]->commands.size(), 1u) << "the start waits for the load";
  EXPECT_TRUE(std::holds_alternative<cmd::Load>(sent.requests[0]->commands[0]));
  EXPECT_FALSE(a.values) << "answered once the program is loaded";
  // The loads are confirmed in the order they were sent: first the source
  // that the new job brought into the controller, then the start's product.
  event(ev::ProgramLoaded{6, job().name});
  // Both loads carry the job's name, so the hub can tell them apart only by their order. This
  // first confirmation belongs to the source and must not be taken for the product's, or the start
  // would go out for the wrong program.
  EXPECT_FALSE(a.values);
  event(ev::ProgramLoaded{6, job().name});
  ASSERT_TRUE(a.values);
  ASSERT_EQ(a.code(), "");
  EXPECT_EQ(a.result()["checksum"], *job().product->checksum);
  EXPECT_EQ(a.result()["id"], job().id);
  // The start travels in a request of its own, sent when the second confirmation came in, which is
  // also the moment the app gets its answer.
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cmd::Start>(sent.requests[1]->commands.at(0)));

  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  ASSERT_TRUE(job().run);
  EXPECT_EQ((*job().run)["state"], "running");
  EXPECT_EQ((*job().run)["revision"], 1);
  // A second running transition (after a hold) starts no new run.
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  // Moves the clock between the start and the end of the run: `endedAt` becomes the new time and
  // the history record's duration exactly 5000 ms.
  now += 5000;
  set_workflow(native::guard::Workflow::idle);
  event(ev::ProgramFinished{job().name});
  EXPECT_EQ((*job().run)["state"], "completed");
  EXPECT_EQ((*job().run)["endedAt"], now);
  // A second end changes nothing.
  event(ev::ProgramStopped{});
  EXPECT_EQ((*job().run)["state"], "completed");

  (void)queued();
  // One record although two events reported an end: the stop that came after the finish did not
  // end the run a second time.
  ASSERT_EQ(saved_runs.size(), 1u);
  const auto& saved = saved_runs[0];
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->outcome, "Completed");
  auto records = history->list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, history::JobOutcome::completed);
  EXPECT_EQ(records[0].machine, "bench");
  EXPECT_EQ(records[0].duration_ms, 5000u);

  std::vector<std::string> names;
  while (auto e = receiver->try_recv()) {
    if (auto* m = std::get_if<hub::MachineEvent>(&*e)) names.push_back(m->name);
  }
  // The late stop leaves the run as it is but is still published, behind the completion. The
  // second running transition published nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"job.completed", "job.stopped"}));
}

// An app that hears a run ended finds it in the history: the end is told
// once the record is saved.
TEST_F(JobsTest, TheEndOfARunIsToldOnceItIsInTheHistory) {
  ready_job();
  auto receiver = h->subscribe_job_events();
  ASSERT_TRUE(receiver);
  auto started = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  for (int i = 0; i < 4 && !started.values; ++i) event(ev::ProgramLoaded{6, job().name});
  ASSERT_EQ(started.code(), "");
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  (void)h->take_emits();
  set_workflow(native::guard::Workflow::idle);
  event(ev::ProgramFinished{job().name});
  // Lists the changes told to the apps first and the published job events after them. The order
  // inside each group is real; the order between the two groups is just that of the loops.
  auto told = [&] {
    std::vector<std::string> names;
    for (auto& e : h->take_emits())
      if (e.event == "job:changed") names.push_back("job:changed " + e.arguments.at(0)["job"]["run"]["state"].get<std::string>());
    while (auto e = receiver->try_recv())
      if (auto* m = std::get_if<hub::MachineEvent>(&*e)) names.push_back(m->name);
    return names;
  };
  EXPECT_EQ(told(), std::vector<std::string>{}) << "nothing is told before the save";
  EXPECT_EQ((*job().run)["state"], "completed") << "the job itself has ended";
  // Taken from the hub directly rather than through `queued`, which would save and report in one
  // go. Here the test has to look in the gap between the save and the hub hearing of it.
  auto work = h->take_work();
  ASSERT_EQ(work.history.size(), 1u);
  auto saved = work.history[0]();
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(history->list().size(), 1u);
  EXPECT_EQ(told(), std::vector<std::string>{}) << "nor before the hub knows it is saved";
  // This call, not the save itself, releases what was held back: the changed job for the apps and
  // the event for the subscribers, once each.
  h->recorded();
  EXPECT_EQ(told(), (std::vector<std::string>{"job:changed completed", "job.completed"}));
  // Later changes go out at once again.
  auto updated = request("job:update", Value{{"id", job().id}, {"baseRevision", job().revision},
                                             {"recipe", Value{{"version", 1}, {"operations", Value::array()}}}});
  ASSERT_EQ(updated.code(), "");
  auto names = told();
  ASSERT_FALSE(names.empty());
  // The state is still "completed" because the update makes a new revision but keeps the account
  // of the last run.
  EXPECT_EQ(names.front(), "job:changed completed");
}

// The controller's first answers bring the questions of its greeting (its
// settings, what it is); a start before they are answered waits for them, so
// that they never land in the middle of the program, and is refused, the job
// free again, when they do not come.
struct StartBeforeGreeting : JobsTest {
  // Counts start commands in all the requests the link was given so far, so it may be compared
  // with zero only while no earlier start was sent in the same test.
  int starts() const {
    int n = 0;
    for (auto& r : sent.requests)
      for (auto& c : r->commands) n += std::holds_alternative<cmd::Start>(c) ? 1 : 0;
    return n;
  }
  // Sets just the flag in the snapshot. The test sends the event that tells the hub of it
  // separately, or leaves it out.
  void greeting(bool answered) {
    auto s = snapshot->copy();
    s.greeting_answered = answered;
    snapshot->replace(std::move(s));
  }
  // A start asked for and its product loaded while the greeting waits.
  Answer start() {
    // The job is made ready while the greeting still counts as answered, and the flag is cleared
    // just before the start. The loop confirms loads until something would happen; with the
    // greeting open nothing does, and all four confirmations pass without a start.
    ready_job();
    greeting(false);
    auto a = request("job:start", start_body(fingerprint()));
    run(&svc::QueuedWork::starts);
    for (int i = 0; i < 4 && !a.values && starts() == 0; ++i) event(ev::ProgramLoaded{6, job().name});
    EXPECT_EQ(starts(), 0) << "nothing starts before the greeting is answered";
    EXPECT_FALSE(a.values);
    // The waiting start holds the job as a start under way does: it cannot be unloaded.
    EXPECT_EQ(request("job:unload", Value{{"id", job().id}}).code(), "jobInProgress");
    return a;
  }
};

TEST_F(StartBeforeGreeting, GoesOnceItIsAnswered) {
  auto a = start();
  // Flag first, event second: when the event comes in, the hub finds the greeting answered in the
  // snapshot and sends the one start that was waiting.
  greeting(true);
  event(ev::GreetingAnswered{});
  EXPECT_EQ(starts(), 1);
  ASSERT_EQ(a.code(), "");
  ASSERT_TRUE(a.values);
  EXPECT_EQ(a.result()["id"], job().id);
}

TEST_F(StartBeforeGreeting, IsRefusedWhenItIsOverdue) {
  auto a = start();
  // The flag stays false here. The hub gives the start up, answers it and frees the job, so the
  // unload below succeeds.
  event(ev::GreetingOverdue{});
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(a.code(), "notAnswering");
  auto unloaded = request("job:unload", Value{{"id", job().id}});
  EXPECT_TRUE(unloaded.values);
  EXPECT_EQ(unloaded.code(), "") << "the job is free again";
}

TEST_F(StartBeforeGreeting, IsRefusedWhenThePortEnds) {
  auto a = start();
  // The load was confirmed but the start never sent, so the end of the port is the answer to the
  // request and not the end of a run.
  h->controller(connection, native::controller::output::Closed{});
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(a.code(), "notConnected");
}

TEST_F(JobsTest, AMachineLostMidRunEndsTheRunForTheAppsThatHadItsPort) {
  ready_job();
  auto a = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::ProgramLoaded{6, job().name});
  event(ev::ProgramLoaded{6, job().name});
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  (void)h->take_emits();
  // The connection ends with an error while the program runs. No end of the program is reported,
  // so the hub must conclude the end of the run from the loss of the port.
  h->controller(7, native::controller::output::Closed{cc::transport::IoError{cc::transport::ErrorKind::Other, "Input/output error"}});
  // The apps hear of the end once the run is in the history; the run itself
  // is over at once, and their last word of the workflow says so.
  std::vector<std::string> workflow;
  for (auto& e : h->take_emits()) {
    EXPECT_NE(e.event, "job:changed");
    if (e.event == "serialport:close") workflow.push_back("closed");
    if (e.event == "workflow:state" && e.recipients == std::vector<std::string>{"a"})
      workflow.push_back(e.arguments.at(0).get<std::string>());
  }
  // The order matters to an app: "idle" has to reach it before "closed", as the last word on the
  // workflow of a port it no longer has.
  EXPECT_EQ(workflow, (std::vector<std::string>{"idle", "closed"}));
  (void)queued();
  ASSERT_EQ(saved_runs.size(), 1u);
  const auto& saved = saved_runs[0];
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->outcome, "Disconnected");
  std::optional<Value> told;
  // The port is closed by now, yet the message still goes to the app that had it. The recipients
  // must therefore have been remembered from before the port ended.
  for (auto& e : h->take_emits())
    if (e.event == "job:changed" && e.recipients == std::vector<std::string>{"a"}) told = e.arguments.at(0);
  ASSERT_TRUE(told) << "the app that opened the port hears how the run ended";
  EXPECT_EQ((*told)["job"]["run"]["state"], "interrupted");
  EXPECT_EQ((*told)["job"]["run"]["reason"], "disconnected");
  EXPECT_EQ((*told)["job"]["run"]["machineLost"], true);
}

// A server that stops holds a running program before its connection goes,
// and the run ends as at a lost connection, in the history before the stop
// is over.
TEST_F(JobsTest, AStopOfTheServerHoldsTheRunningJobAndRecordsItInterrupted) {
  ready_job();
  auto a = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::ProgramLoaded{6, job().name});
  event(ev::ProgramLoaded{6, job().name});
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  sent.requests.clear();
  // A hub is settled when nothing remains that the stop of the server must wait for. Here that is
  // first the open connection and then the save of the run; the test checks it after each step.
  EXPECT_FALSE(h->settled());
  h->shut_down();
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::FeedHold>(sent.requests[0]->commands.at(0)));
  EXPECT_EQ(sent.closes, 1) << "the connection ends after the hold";
  EXPECT_FALSE(h->settled()) << "its end has not come back";
  // `shut_down` has asked the link to close, but the run is ended only when the close comes back
  // as an output of the controller, which the test plays here.
  h->controller(7, native::controller::output::Closed{});
  EXPECT_EQ((*job().run)["state"], "interrupted");
  EXPECT_EQ(job().run->value("reason", Value()), "disconnected");
  EXPECT_EQ(job().run->value("machineLost", Value()), true);
  // Saved by hand so that the state in between can be seen: the record exists only after the job
  // ran, and the hub is settled only after `recorded`.
  auto work = h->take_work();
  ASSERT_EQ(work.history.size(), 1u);
  EXPECT_FALSE(h->settled()) << "the run is not in the history yet";
  auto saved = work.history[0]();
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->outcome, "Disconnected");
  h->recorded();
  EXPECT_TRUE(h->settled());

  // Idle, nothing is held: the connection just ends.
  auto opened = h->open(kA, "simulator", Value::object(), nullptr);
  ASSERT_TRUE(opened);
  h->opened("simulator", opened->options, svc::OpenedConnection{std::make_unique<FakeLink>(sent), snapshot, 8});
  // The shared snapshot still says running from the first half of the test. Set to idle before the
  // stop, it makes the hub end the connection without a hold.
  set_workflow(native::guard::Workflow::idle);
  sent.requests.clear();
  h->shut_down();
  EXPECT_TRUE(sent.requests.empty());
  // Counts both closes, since only the requests were cleared: one for the running machine and one
  // for the idle one.
  EXPECT_EQ(sent.closes, 2);
  h->controller(8, native::controller::output::Closed{});
  EXPECT_TRUE(h->settled());
}

// A server killed mid-run leaves its job saying "running"; the next start
// records that run as interrupted, once.
TEST_F(JobsTest, ARunLeftRunningIsRecordedInterruptedByTheNextStart) {
  ready_job();
  auto a = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::ProgramLoaded{6, job().name});
  event(ev::ProgramLoaded{6, job().name});
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  ASSERT_EQ((*job().run)["state"], "running");
  const std::string id = job().id;
  const std::int64_t started = now;
  const std::string product = *job().product->checksum;
  // No close and no end of the program come first, so the job on disk is left saying "running", as
  // after a kill.
  h.reset();  // no end of the run: the server is gone

  // Starts the service again on the same directory, one minute later. The new history store
  // replaces the fixture's, so that the records read below are those of the restarted service, and
  // the sweep of the programs waits until the job has been opened.
  auto start_again = [&] {
    now += 60'000;
    auto store = programs::ProgramStore::open(data);
    history = history::HistoryStore::open(data, store);
    hub::Parts parts{this->store, [this] { return now; }};
    parts.programs = store;
    parts.jobs = job::open(data, store).opened;
    parts.history = history;
    parts.machine_name = "bench";
    store->collect();
    h = std::make_unique<hub::Hub>(std::move(parts));
  };
  start_again();
  ASSERT_TRUE(h->served_job());
  EXPECT_EQ(job().id, id);
  ASSERT_TRUE(job().run);
  EXPECT_EQ((*job().run)["state"], "interrupted");
  EXPECT_EQ(job().run->value("reason", Value()), "disconnected");
  EXPECT_EQ(job().run->value("machineLost", Value()), true);
  // The true moment of the end is not known, so the run ends at the time of the restart, 60 000 ms
  // after its start here, while `started_at` in the record keeps the original time.
  EXPECT_EQ(job().run->value("endedAt", Value()), now);
  auto records = history->list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, history::JobOutcome::disconnected);
  EXPECT_EQ(records[0].started_at, started);
  // The record names the product that was running, not the source it was made from.
  EXPECT_EQ(records[0].program_hash, product);
  EXPECT_EQ(records[0].machine, "bench");

  h.reset();
  // The second restart finds the run already ended as interrupted and has nothing to add, so the
  // history still holds one record.
  start_again();
  EXPECT_EQ((*job().run)["state"], "interrupted");
  EXPECT_EQ(history->list().size(), 1u) << "recorded once";
}

// What a probe that failed, a stop mid-arc or a program's own modes left in
// the parser is not where the next job starts: the check tells of it and the
// start sets the power-on modes first.
TEST_F(JobsTest, AJobStartsInThePowerOnModesWhateverTheParserWasLeftIn) {
  ready_job();
  using Group = cc::dialect::ModalGroup;
  // `changed` is what the parser reports, `words` what the warning should name as left over, and
  // `power_on` what it should name as the power-on words of the same groups.
  struct Case {
    const char* what;
    std::vector<Group> changed;  // groups reported other than at power-on
    std::vector<std::string> words, power_on;
  };
  // The comparison is by meaning, so "G00" counts as "G0" and gives no warning. In the inches case
  // the groups are changed with distance first, yet "G20" is expected before "G91": the order of
  // the warning does not follow the order of the changes.
  const std::vector<Case> cases{
      {"the power-on state", {}, {}, {}},
      {"the same words written with zeros", {{"motion", {"G00"}}}, {}, {}},
      {"after a failed probe and an unlock", {{"motion", {"G38.2"}}}, {"G38.2"}, {"G0"}},
      {"after a stop mid-arc", {{"motion", {"G2"}}}, {"G2"}, {"G0"}},
      {"inches and relative distances", {{"distance", {"G91"}}, {"units", {"G20"}}}, {"G20", "G91"}, {"G21", "G90"}},
      {"another work offset", {{"wcs", {"G55"}}}, {"G55"}, {"G54"}},
      {"another plane and inverse time", {{"feedrate", {"G93"}}, {"plane", {"G18"}}}, {"G18", "G93"}, {"G17", "G94"}},
      {"a linear feed mode left", {{"motion", {"G1"}}}, {"G1"}, {"G0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto snap = snapshot->copy();
    // Each case begins from the power-on modes again, so that nothing of the case before remains
    // in the snapshot.
    snap.state.modal = cc::state::default_modal();
    for (const auto& g : c.changed)
      for (auto& m : snap.state.modal)
        if (m.name == g.name) m.words = g.words;
    snapshot->replace(std::move(snap));

    auto checked = request("job:check", Value{{"id", job().id}, {"revision", job().revision},
                                              {"checksum", *job().product->checksum}});
    ASSERT_EQ(checked.code(), "");
    std::optional<Value> left;
    for (const auto& w : checked.result()["warnings"])
      if (w["kind"] == "modalStateLeft") left = w;
    // The warning has to be there exactly when some word is left over; a warning in the first two
    // cases is as wrong as a missing one in the others.
    ASSERT_EQ(left.has_value(), !c.words.empty()) << json::to_compact(checked.result()["warnings"]);
    if (left) {
      EXPECT_EQ((*left)["words"], Value(c.words));
      EXPECT_EQ((*left)["powerOn"], Value(c.power_on));
      for (const auto& word : c.words)
        EXPECT_NE((*left)["message"].get<std::string>().find(word), std::string::npos) << (*left)["message"];
    }

    sent.requests.clear();
    ASSERT_FALSE(completed_run().empty());
    // Points into the recorded requests and stays valid only as long as `sent` is not changed,
    // which holds to the end of the case. The loop keeps the last request that ends in a start.
    const std::vector<cc::controller::Command>* start = nullptr;
    for (const auto& r : sent.requests)
      if (!r->commands.empty() && std::holds_alternative<cmd::Start>(r->commands.back())) start = &r->commands;
    ASSERT_TRUE(start);
    if (c.words.empty()) {
      EXPECT_EQ(start->size(), 1u) << "nothing is sent before the program";
      continue;
    }
    ASSERT_EQ(start->size(), 2u);
    const auto* from = std::get_if<cmd::StartFrom>(&start->front());
    ASSERT_TRUE(from);
    EXPECT_EQ(from->line, 1u);
    EXPECT_EQ(from->preamble, std::vector<std::string>{"G0 G54 G17 G21 G90 G94"});
  }
}

TEST_F(JobsTest, ASuspendedAppsResetEndsTheRunAsSuspended) {
  ready_job();
  auto a = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::ProgramLoaded{6, job().name});
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  // The hold must be accepted for a run that is going on. The reset that follows is marked as
  // caused by a suspended app, and the alarm it provokes then ends the run with the reason
  // "suspended" instead of as an ordinary alarm.
  EXPECT_TRUE(h->hold_job());
  h->reset_job(true);
  event(ev::RunAlarm{std::nullopt, "Reset while in motion"});
  EXPECT_EQ((*job().run)["state"], "interrupted");
  EXPECT_EQ((*job().run)["reason"], "suspended");
  EXPECT_EQ((*job().run)["machineLost"], true);
}

TEST_F(JobsTest, AJobIsMadeFromAWatchedFileAsItWasWhenAskedFor) {
  std::filesystem::create_directories(data / "watch" / "parts");
  auto write = [](const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  write(data / "watch" / "parts" / "a.nc", kProgram);
  // The leading slash and the "." in the path are accepted and resolved inside the watch folder,
  // while the job's name and its origin keep the path as it was asked for.
  auto a = request("job:create", Value{{"port", "simulator"},
                                       {"from", Value{{"kind", "watch"}, {"path", "/parts/./a.nc"}}}});
  EXPECT_FALSE(a.values);
  // The file the request opened is the one stored, even when a CAM program
  // saves a new one over it before the store runs.
  write(data / "watch" / "parts" / "a.nc.new", "G0 X9\n");
  // Renaming puts another file under the name but leaves one that is already open as it was. The
  // store must therefore read the file the request opened; reading the path anew would give the
  // one line "G0 X9".
  std::filesystem::rename(data / "watch" / "parts" / "a.nc.new", data / "watch" / "parts" / "a.nc");
  run(&svc::QueuedWork::stores);
  ASSERT_EQ(a.code(), "") << json::to_compact(a.error());
  EXPECT_EQ(a.result()["id"], job().id);
  EXPECT_EQ(a.result()["revision"], 1);
  EXPECT_EQ(job().name, "/parts/./a.nc");
  ASSERT_TRUE(job().source.origin);
  EXPECT_EQ(json::to_compact(*job().source.origin), R"({"kind":"watch","path":"/parts/./a.nc"})");
  // Size and line count are those of the first file, which shows that the later one was not read.
  EXPECT_EQ(job().source.size, kProgram.size());
  EXPECT_EQ(job().source.lines, 6u);
  auto stored = programs->pin(job().source.sha256);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(job().recipe.operations.empty());
  ASSERT_TRUE(job().updated_by);
  EXPECT_EQ(job().updated_by->device_name, "Phone");
  // The folder is only read.
  EXPECT_TRUE(std::filesystem::exists(data / "watch" / "parts" / "a.nc"));

  std::filesystem::create_directories(data / "watch" / "sub");
  write(data / "outside.nc", kProgram);
  std::filesystem::create_symlink(data / "outside.nc", data / "watch" / "out.nc");
  struct Case {
    const char* path;
    const char* message;
  };
  // The file outside the folder does exist, and so does the link's target, so these refusals
  // cannot be due to a missing file. A missing file, a directory, a path that climbs out, a link
  // that leads out and an empty path all give the same text.
  const Case cases[] = {
      {"missing.nc", "File not found"},
      {"sub", "File not found"},
      {"../outside.nc", "File not found"},
      {"sub/../../outside.nc", "File not found"},
      {"out.nc", "File not found"},
      {"", "File not found"},
  };
  const std::string served = job().id;
  for (const auto& c : cases) {
    auto refused = request("job:create", Value{{"port", "simulator"},
                                               {"from", Value{{"kind", "watch"}, {"path", c.path}}}});
    ASSERT_TRUE(refused.values) << c.path << ": refused at once";
    EXPECT_EQ(refused.code(), "notFound") << c.path;
    EXPECT_EQ(refused.error()["message"], c.message) << c.path;
  }
  // The refusals came from the request itself, so no store was queued and the served job is still
  // the one from before.
  EXPECT_TRUE(queued().stores.empty());
  EXPECT_EQ(job().id, served);
}

struct JobsWithoutWatchFolderTest : JobsTest {
  void SetUp() override {
    // Replaced before the base SetUp, which copies the folder into the hub's parts. The directory
    // itself is still created there.
    watch = native::watch::WatchFolder();
    JobsTest::SetUp();
  }
};

TEST_F(JobsWithoutWatchFolderTest, AWatchedFileIsRefusedWithoutAFolder) {
  // The file asked for is really there, so the refusal can be due only to the hub having no folder
  // configured.
  std::ofstream(data / "watch" / "a.nc") << kProgram;
  auto a = request("job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "watch"}, {"path", "a.nc"}}}});
  EXPECT_EQ(json::to_compact(a.error()), R"({"code":"notFound","message":"No watch folder configured on the server"})");
}

// Counting the lines of a large program takes long: a job made from a
// stored program reads it on the blocking pool, never on the machine
// service's task. A program that cannot be read yet (a pipe that nobody
// writes) does not hold the request up.
TEST_F(JobsTest, AJobFromAStoredProgramIsReadOnlyByItsBlockingWork) {
  auto pin = programs->store_text(kProgram);
  ASSERT_TRUE(pin);
  const std::string hash = (*pin)->hash();
  const auto file = data / "programs" / (hash + ".gcode");
  const auto aside = data / "aside.gcode";
  std::filesystem::rename(file, aside);
  // Opening a pipe for reading blocks until someone opens it for writing. With the pipe in the
  // program's place, a request that read the program itself would hang here instead of returning.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, released = false;
  // Keeps a failing test from hanging for ever. If the request has not returned after 30 seconds,
  // the thread notes it and opens the pipe as a writer, which lets the reader go on; otherwise it
  // ends as soon as it is told.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) return;
    // The request is stuck reading the pipe: a writer that closes at once
    // lets it go.
    released = true;
    // Given back before the pipe is opened, since the freed request needs the same lock to report
    // that it returned.
    lock.unlock();
    int fd = ::open(file.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  auto created = request("job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "source"}, {"sha256", hash}}}});
  {
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_all();
  // Joined before `released` is read, so the thread can no longer write it.
  watchdog.join();
  EXPECT_FALSE(released) << "the request read the program";
  EXPECT_FALSE(created.values) << "answered once stored";
  // Puts the real program back over the pipe before the blocking work runs, as that work is the
  // one that reads it.
  std::filesystem::rename(aside, file);
  run(&svc::QueuedWork::stores);
  ASSERT_EQ(created.code(), "") << json::to_compact(created.error());
  ASSERT_TRUE(h->served_job());
  EXPECT_EQ(h->served_job()->source->lines(), 6u);
  EXPECT_EQ(job().source.lines, 6u);

  // A program that went meanwhile is not on the server.
  auto gone = programs->store_text("G0 X9\n");
  ASSERT_TRUE(gone);
  const std::string gone_hash = (*gone)->hash();
  auto late = request("job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "source"}, {"sha256", gone_hash}}}});
  // The request was accepted while the program was there, and the file goes before the store runs.
  // The failure is found by the blocking work and answered as one plain text, without a code.
  std::filesystem::remove(data / "programs" / (gone_hash + ".gcode"));
  run(&svc::QueuedWork::stores);
  ASSERT_TRUE(late.values);
  EXPECT_EQ(json::to_compact(Value(*late.values)), R"(["This program is not on the server."])");
}

TEST_F(JobsTest, AJobIsMadeFromAMacroAndAnEmptyMacroGivesTheStoresText) {
  {
    // The lock is held only inside this block and given back before the requests, for which the
    // hub looks the macros up in the same store.
    auto locked = store.lock();
    locked->macros.push_back(Value{{"id", "m-1"}, {"name", "Probe Z"}, {"content", "G38.2 Z-10 F50\nG92 Z0\n"}});
    locked->macros.push_back(Value{{"id", "m-2"}, {"name", "Nothing"}, {"content", ""}});
  }
  auto a = create(Value{{"kind", "macro"}, {"id", "m-1"}});
  ASSERT_EQ(a.code(), "") << json::to_compact(a.error());
  EXPECT_EQ(job().name, "Probe Z");
  // The origin is kept as JSON with its keys in sorted order, so "id" comes before "kind" whatever
  // order the request had.
  EXPECT_EQ(json::to_compact(*job().source.origin), R"({"id":"m-1","kind":"macro"})");
  EXPECT_EQ(job().source.lines, 2u);
  EXPECT_EQ(job().recipe.version, 1u);

  // An empty macro exists and so passes the checks of the request; it is the store that refuses
  // it. The answer is therefore late and a plain text, unlike the coded refusal at once for a
  // macro that is not there.
  auto empty = create(Value{{"kind", "macro"}, {"id", "m-2"}});
  ASSERT_TRUE(empty.values);
  ASSERT_EQ(empty.values->size(), 1u);
  EXPECT_EQ((*empty.values)[0], "Empty G-code");
  EXPECT_EQ(job().name, "Probe Z") << "the served job stays";

  auto missing = request("job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "macro"}, {"id", "m-3"}}}});
  EXPECT_EQ(json::to_compact(missing.error()), R"({"code":"notFound","message":"This macro is not on the server."})");
}

TEST_F(JobsTest, AJobIsMadeAgainFromAPastRunWithSomeOfItsPieces) {
  ready_job();
  const Value grid = json::parse(
                         R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"grid","params":{"columns":2,"rows":1,"gap":1,"pitch":{"x":20,"y":0},"kept":[[1,1],[2,1]],"order":"rows","link":{"machineZ":-5,"spindleDwellSeconds":0}}}]})")
                         .value();
  ASSERT_EQ(request("job:update", Value{{"id", job().id}, {"baseRevision", 1}, {"recipe", grid}}).code(), "");
  run(&svc::QueuedWork::validations);
  ASSERT_TRUE(job().description);
  ASSERT_EQ(job().description->pieces.size(), 2u);
  // Copied now, because the jobs made below replace the served one and its description with it.
  const auto second_cell = job().description->pieces[1].cell;
  const std::string source = job().source.sha256;
  const std::string name = job().name;
  const std::string id = completed_run();
  ASSERT_FALSE(id.empty());
  const std::string past_job = job().id;

  // A null list of pieces means the whole past job.
  auto whole = create(Value{{"kind", "history"}, {"id", id}, {"pieces", nullptr}});
  ASSERT_EQ(whole.code(), "") << json::to_compact(whole.error());
  EXPECT_NE(job().id, past_job) << "a new job";
  EXPECT_EQ(job().name, name);
  EXPECT_EQ(job().source.sha256, source) << "the past job's source, not the product that ran";
  EXPECT_EQ(json::to_compact(*job().source.origin), json::to_compact(Value{{"id", id}, {"kind", "history"}}));
  EXPECT_EQ(job().recipe, job_library::schema::read_recipe(grid).value()) << "the past recipe as it was";

  // The same piece named twice counts once: of the two cells only the second remains in `kept`,
  // and the recipe still has its one grid operation.
  auto some = create(Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array({2, 2})}});
  ASSERT_EQ(some.code(), "") << json::to_compact(some.error());
  ASSERT_EQ(job().recipe.operations.size(), 1u);
  EXPECT_EQ(json::to_compact(job().recipe.operations[0].params["kept"]),
            json::to_compact(Value::array({Value::array({second_cell[0], second_cell[1]})})));

  struct Case {
    const char* name;
    Value from;
    std::string body;
  };
  const std::string list = R"({"code":"invalidRequest","message":"pieces is a list of piece numbers."})";
  // The past run had two pieces, so in [1, 3] the 3 is the one named as missing. Text, a bare
  // number, a fraction, a negative number and 4294967296, one more than 32 bits can hold, are no
  // list of piece numbers and share one message. An empty list has a message of its own.
  const std::vector<Case> cases = {
      {"no pieces", Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array()}},
       R"({"code":"invalidRequest","message":"Choose at least one piece."})"},
      {"a piece it did not have", Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array({1, 3})}},
       R"({"code":"invalidRequest","message":"This job has no piece 3."})"},
      {"pieces as text", Value{{"kind", "history"}, {"id", id}, {"pieces", "1,2"}}, list},
      {"pieces as a number", Value{{"kind", "history"}, {"id", id}, {"pieces", 1}}, list},
      {"a fractional piece", Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array({1.5})}}, list},
      {"a negative piece", Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array({-1})}}, list},
      {"a piece past 32 bits", Value{{"kind", "history"}, {"id", id}, {"pieces", Value::array({4294967296ULL})}},
       list},
      {"a run not in the history", Value{{"kind", "history"}, {"id", "1600000000000"}},
       R"({"code":"notFound","message":"This job is no longer in the history."})"},
      {"no id", Value{{"kind", "history"}},
       R"({"code":"notFound","message":"This job is no longer in the history."})"},
  };
  for (const auto& c : cases) {
    auto a = request("job:create", Value{{"port", "simulator"}, {"from", c.from}});
    ASSERT_TRUE(a.values) << c.name << ": refused at once";
    EXPECT_EQ(json::to_compact(a.error()), c.body) << c.name;
  }
  // None of the faults needed the blocking pool to be found.
  EXPECT_TRUE(queued().stores.empty());
}

struct JobsWithASmallHistoryTest : JobsTest {
  void SetUp() override {
    // Too small to keep any program with its run.
    history = history::HistoryStore::open(data, programs, 8);
    JobsTest::SetUp();
  }
};

TEST_F(JobsWithASmallHistoryTest, APastRunWhoseProgramWasNotKeptIsRefused) {
  ready_job();
  const std::string id = completed_run();
  ASSERT_FALSE(id.empty());
  // The run itself is still recorded. What is missing is its program, and so the refusal is worded
  // differently from that for a run not in the history.
  ASSERT_TRUE(history->record(id));
  auto a = request("job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "history"}, {"id", id}}}});
  EXPECT_EQ(json::to_compact(a.error()), R"({"code":"notFound","message":"This job's program is no longer kept."})");
}

TEST_F(JobsTest, TheMachineLimitsOfTheEstimatesComeFromTheControllersSettings) {
  // Values the estimator's defaults do not have, among them the two a
  // careless reading drops: a junction deviation of 0 and laser mode.
  const cc::state::Settings settings = {{"$110", "3000"}, {"$111", " 2500 "}, {"$112", "-4"}, {"$120", "250"},
                                        {"$121", "x"},    {"$122", "40"},     {"$11", "0"},   {"$12", "0.005"},
                                        {"$32", "1"}};
  // Set before the job is made, because the limits are taken from the snapshot when the store and
  // the validation are queued.
  auto s = snapshot->copy();
  s.state.settings = settings;
  snapshot->replace(std::move(s));
  ready_job();
  // The expected limits come from the same reading of the settings, so the test compares the whole
  // set. The two values checked on their own show that "-4" for the third axis falls back to the
  // default 500, while a junction deviation of "0" is a value and is kept.
  const auto expected = job_library::estimate::limits_from_settings(settings, true, 115200);
  EXPECT_EQ(expected.max_rate[2], 500) << "a rate that is no positive number keeps the default";
  EXPECT_EQ(expected.junction_deviation, 0);
  // The two estimates are made in different work, one when the source is analysed and one when the
  // product is validated, so each has to be checked for the limits it used.
  ASSERT_TRUE(h->served_job()->source_estimate);
  EXPECT_TRUE(h->served_job()->source_estimate->limits == expected) << "the analysis of the stored program";
  ASSERT_TRUE(h->served_job()->program_estimate);
  EXPECT_TRUE(h->served_job()->program_estimate->limits == expected) << "the validation of the product";
}

TEST_F(JobsTest, TheEstimateOfTheLoadedProgramRidesOnTheSenderStatus) {
  ready_job();
  (void)h->take_emits();
  // The job's own estimate is that of the program the controller loads, made
  // with the limits of now: it serves at once, and nothing is estimated again.
  event(ev::ProgramLoaded{6, job().name});
  auto loaded = last_status();
  ASSERT_TRUE(loaded) << "the status is sent again with its estimate";
  // The job has no operations, so the program loaded is the one this estimate was made for.
  const auto& own = *h->served_job()->program_estimate;
  EXPECT_EQ((*loaded)["estimatedTime"], native::timing::milliseconds(own.totals.total()));
  EXPECT_FALSE(loaded->contains("progress")) << "no run yet";
  EXPECT_FALSE(queued().estimate);

  // Faster axes make a new estimate, sent with the status once it is back.
  cc::state::Settings fast = {{"$110", "6000"}, {"$111", "6000"}, {"$112", "6000"},
                              {"$120", "800"},  {"$121", "800"},  {"$122", "800"}};
  event(ev::SettingsChanged{fast, {}});
  EXPECT_FALSE(last_status()) << "the old estimate serves until the new one is back";
  // Runs the work that the new settings queued. Only handing the result back makes the hub send
  // the status again, now with a shorter time.
  ASSERT_TRUE(estimate());
  auto faster = last_status();
  ASSERT_TRUE(faster);
  const auto fast_ms = (*faster)["estimatedTime"].get<std::uint64_t>();
  EXPECT_LT(fast_ms, (*loaded)["estimatedTime"].get<std::uint64_t>());
  // The same settings again ask for nothing.
  event(ev::SettingsChanged{fast, {}});
  EXPECT_FALSE(queued().estimate);

  // A result that comes back after the program went is dropped.
  event(ev::SettingsChanged{cc::state::Settings{{"$110", "100"}}, {}});
  // Takes the estimate's work but does not run it yet, so that the program can be unloaded while
  // the estimate is under way.
  auto late = queued();
  ASSERT_TRUE(late.estimate);
  event(ev::ProgramLoaded{6, "not asked for"});  // no load waits: ignored
  event(ev::ProgramUnloaded{});
  (void)h->take_emits();
  svc::Input input = (*late.estimate)();
  auto& back = std::get<svc::input::Estimated>(input);
  // The generation is that of a program no longer loaded, so the result must neither send a status
  // nor bring the timing back.
  h->estimated(back.generation, std::move(back.estimate));
  EXPECT_FALSE(last_status());
  EXPECT_FALSE(h->run_timing().record());
}

TEST_F(JobsTest, TheRemainingTimeFallsDuringARunAndTheProgressEndsAtOne) {
  ready_job();
  event(ev::ProgramLoaded{6, job().name});
  auto receiver = h->subscribe_job_events();
  ASSERT_TRUE(receiver);
  (void)h->take_emits();
  const auto& own = *h->served_job()->program_estimate;
  const std::uint64_t total = native::timing::milliseconds(own.totals.total());

  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  cc::sender::SenderReport report;
  report.name = job().name;
  report.total = 6;
  report.started_at = 1000;
  report.remaining = 424242;  // the sender's own guess, which the estimate replaces

  struct Step {
    std::uint64_t line;
    std::int64_t after_ms;
  };
  // Both starting values lie just outside the possible range, so that the first step is compared
  // like the others: a progress of 0 exceeds -1, and a remaining time equal to the total is below
  // total + 1.
  double last_progress = -1;
  std::uint64_t last_remaining = total + 1;
  for (Step step : {Step{1, 0}, Step{3, 2000}, Step{4, 2000}}) {
    now += step.after_ms;
    auto payload = status(report, step.line);
    ASSERT_TRUE(payload) << "line " << step.line;
    EXPECT_EQ((*payload)["estimatedTime"], total);
    const auto remaining = (*payload)["remainingTime"].get<std::uint64_t>();
    const double progress = (*payload)["progress"].get<double>();
    EXPECT_LT(remaining, last_remaining) << "line " << step.line;
    EXPECT_GT(progress, last_progress) << "line " << step.line;
    EXPECT_LT(progress, 1) << "line " << step.line;
    last_remaining = remaining;
    last_progress = progress;
    // The run's progress event carries the same figures.
    event(ev::RunProgress{std::nullopt, step.line, 6, 0, 424242, false, false});
    std::optional<Value> progress_event;
    while (auto e = receiver->try_recv())
      if (auto* m = std::get_if<hub::MachineEvent>(&*e); m && m->name == "job.progress") progress_event = m->payload;
    ASSERT_TRUE(progress_event);
    // The event was given the sender's guess of 424242 as well; that it shows the same time as the
    // status proves that the hub replaces the guess in both places.
    EXPECT_EQ((*progress_event)["remainingTime"], remaining);
  }

  // The program has ended: the machine may already be idle in the snapshot
  // before the controller says the run is over; the status still ends at 1.
  report.finished_at = 9000;
  set_workflow(native::guard::Workflow::idle);
  // The report now has its finish time, and with that the status ends at no time left and a
  // progress of 1, although the snapshot already says idle.
  auto end = status(report, 6);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["remainingTime"], 0);
  EXPECT_EQ((*end)["progress"], 1);

  // Once idle there is no run to follow: the sender's own figures again.
  event(ev::WorkflowChanged{cc::controller::Workflow::Idle});
  // After the idle event the hub follows no run: the progress disappears and the sender's own
  // 424242 comes through unchanged. Only the estimated total stays, since the program is still
  // loaded.
  auto idle = status(report, 6);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->contains("progress"));
  EXPECT_EQ((*idle)["remainingTime"], 424242);
  EXPECT_EQ((*idle)["estimatedTime"], total) << "the loaded program keeps its estimate";
}

// A machine whose last probing is complete: its map is in force, and the
// job store keeps it beside an older map of the same surface.
struct JobsWithAProbedMapTest : JobsTest {
  // A second job store on the hub's directory, with which the tests put maps on disk and read them
  // without going through the hub.
  job::JobStore maps{data};
  job_library::surface_map::SurfaceMap current, older;

  // The probed map goes into the configuration before the base SetUp, because the hub takes up the
  // map in force when it is made. The two files are written afterwards, so the test alone decides
  // what lies beside it.
  void SetUp() override {
    machine::autolevel::SurfaceMap probed;
    probed.probe_points = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
    probed.probed_positions = {{0, 0, 0.1}, {10, 0, 0.2}, {0, 10, 0.3}, {10, 10, 0.4}};
    probed.probed_with = machine::autolevel::WorkZero{"G54", {0, 0, 0}};
    probed.probed_at = 1'699'000'000'000;
    store.lock()->surface_map = probed;
    current = machine::autolevel::surface_map(probed.probed_positions, *probed.probed_at, probed.probed_with);
    // The older map has the same points but was probed 60 seconds earlier and lies 1 higher. It
    // therefore has a fingerprint of its own, and with it a file of its own.
    older = current;
    older.probed_at -= 60'000;
    for (auto& p : older.points) p.z += 1;
    JobsTest::SetUp();
    ASSERT_TRUE(maps.put_map(current));
    ASSERT_TRUE(maps.put_map(older));
  }
  // The file of a map is named after its fingerprint, so this tells whether the map is on disk
  // without loading it.
  bool kept(const job_library::surface_map::SurfaceMap& map) const {
    return std::filesystem::exists(data / "surface-maps" / (map.fingerprint() + ".json"));
  }
  std::vector<std::string> warning_kinds() {
    auto checked = request("job:check", Value{{"id", job().id}, {"revision", job().revision},
                                              {"checksum", *job().product->checksum}});
    EXPECT_EQ(checked.code(), "") << json::to_compact(checked.error());
    std::vector<std::string> out;
    if (checked.code().empty())
      for (const auto& w : checked.result()["warnings"]) out.push_back(w["kind"].get<std::string>());
    return out;
  }
};

TEST_F(JobsWithAProbedMapTest, TheMapOfTheLastProbingOutlivesTheJobsThatDoNotUseIt) {
  // A new job clears away the maps nothing uses, but not the one just
  // probed: the next job's recipe may name it.
  ready_job();
  EXPECT_TRUE(kept(current));
  EXPECT_FALSE(kept(older));
  const Value recipe{{"version", 1},
                     {"operations", Value::array({Value{{"type", "surfaceMap"},
                                                        {"version", 1},
                                                        {"feature", "surfaceMap"},
                                                        {"params", Value{{"map", current.fingerprint()}}}}})}};
  // The hub accepts a recipe that names the map, so the map is not only still on disk but can be
  // used by the next job.
  auto updated = request("job:update", Value{{"id", job().id}, {"baseRevision", 1}, {"recipe", recipe}});
  EXPECT_EQ(updated.code(), "") << json::to_compact(updated.error());
}

TEST_F(JobsWithAProbedMapTest, TheMapTheConfigurationBroughtIsStoredAtStart) {
  // A map that came with the configuration (taken over from .cncrc, say)
  // and was never stored by a probing of this server.
  h.reset();
  // With the files gone, the map exists only in the configuration. The hub made below has to write
  // it back on its own, and the older map, which the configuration does not have, stays away.
  std::filesystem::remove_all(data / "surface-maps");
  hub::Parts parts{store, [this] { return now; }};
  parts.programs = programs;
  parts.jobs = job::open(data, programs).opened;
  parts.history = history;
  h = std::make_unique<hub::Hub>(std::move(parts));
  auto stored = maps.map(current.fingerprint());
  ASSERT_TRUE(stored) << "the map announced to the apps can be fetched";
  EXPECT_EQ(stored->fingerprint(), current.fingerprint());
  EXPECT_FALSE(kept(older));
}

TEST_F(JobsWithAProbedMapTest, TheCheckTellsOfANewerMapAndOfAMovedWorkZero) {
  ready_job();
  // Making the job cleared this map away, so it is put back before a recipe names it.
  ASSERT_TRUE(maps.put_map(older));
  auto with_map = [&](const job_library::surface_map::SurfaceMap& map) {
    const Value recipe{{"version", 1},
                       {"operations", Value::array({Value{{"type", "surfaceMap"},
                                                          {"version", 1},
                                                          {"feature", "surfaceMap"},
                                                          {"params", Value{{"map", map.fingerprint()}}}}})}};
    // Takes the job's present revision as its base, so the helper can be called several times;
    // each call makes a new revision and waits for its product.
    auto updated = request("job:update", Value{{"id", job().id}, {"baseRevision", job().revision}, {"recipe", recipe}});
    ASSERT_EQ(updated.code(), "") << json::to_compact(updated.error());
    run(&svc::QueuedWork::validations);
    ASSERT_EQ(job().product->state, job_library::schema::ProductState::ready);
  };
  auto has = [](const std::vector<std::string>& kinds, const char* kind) {
    return std::ranges::find(kinds, kind) != kinds.end();
  };
  // This map was probed a minute before the one in force, hence the warning of a newer one. The
  // work zero is still where both were probed, so there is no second warning.
  with_map(older);
  auto kinds = warning_kinds();
  EXPECT_TRUE(has(kinds, "newerSurfaceMap")) << json::to_compact(Value(kinds));
  EXPECT_FALSE(has(kinds, "workZeroMoved")) << json::to_compact(Value(kinds));

  with_map(current);
  kinds = warning_kinds();
  EXPECT_FALSE(has(kinds, "newerSurfaceMap")) << json::to_compact(Value(kinds));
  EXPECT_FALSE(has(kinds, "workZeroMoved")) << json::to_compact(Value(kinds));

  // The work zero moved 2 mm in X since the probing.
  auto s = snapshot->copy();
  // The probing was made with the work zero at 0,0,0. The warning appears with neither an update
  // nor a validation in between: the check compares the map with the machine's present state each
  // time it is asked.
  s.state.status.wco = std::vector<std::string>{"2.000", "0.000", "0.000"};
  snapshot->replace(std::move(s));
  kinds = warning_kinds();
  EXPECT_TRUE(has(kinds, "workZeroMoved")) << json::to_compact(Value(kinds));
}

// A job of four pieces in a row, started on the machine: the tests move the
// running line through its product and watch where the hub says it is.
struct PiecesTest : JobsTest {
  // Nine lines that lift the tool, cut around and lift it again. The tests use lines up to the
  // fourth of a piece, so a shorter program here would make `line_in` fail.
  static constexpr std::string_view kPiece =
      "G21\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F300\nG1 X5 Y0 F600\nG1 X5 Y5\nG1 X0 Y5\nG0 Z5\n";
  // Every non-blank product line in the sender's numbering: its piece (0 in
  // a link), read from the product file and its runs file.
  struct Line {
    // The number of the line in the product file, counted from 1 with blank lines included. It may
    // be larger than the sender's number, which passes over the blank ones.
    std::uint64_t product = 0;
    std::uint32_t piece = 0;
    std::uint64_t source = 0;
  };
  std::vector<Line> sent_lines;
  // Subscribed anew at each start, so events published before it are not seen. `events_named` must
  // not be called earlier.
  std::optional<rt::broadcast::Receiver<hub::DriverEvent>> receiver;

  // Makes a job at revision 1 without operations and updates it to a grid at revision 2, one row
  // of `pieces` columns with each cell kept. For three pieces `kept` becomes [[1,1],[2,1],[3,1]].
  void grid_job(int pieces, std::string_view piece = kPiece) {
    auto pin = programs->store_text(piece);
    ASSERT_TRUE(pin);
    auto created = request("job:create", Value{{"port", "simulator"},
                                               {"from", Value{{"kind", "source"}, {"sha256", (*pin)->hash()}}}});
    run(&svc::QueuedWork::stores);
    ASSERT_EQ(created.code(), "");
    run(&svc::QueuedWork::validations);
    Value kept = Value::array();
    for (int c = 1; c <= pieces; ++c) kept.push_back(Value::array({c, 1}));
    Value grid = json::parse(R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"grid","params":{"columns":1,"rows":1,"gap":1,"pitch":{"x":20,"y":0},"order":"rows","link":{"machineZ":-5,"spindleDwellSeconds":0}}}]})")
                     .value();
    // Replaces the single column in the text above, so that columns and kept cells agree.
    grid["operations"][0]["params"]["columns"] = pieces;
    grid["operations"][0]["params"]["kept"] = kept;
    auto updated = request("job:update", Value{{"id", job().id}, {"baseRevision", 1}, {"recipe", grid}});
    ASSERT_EQ(updated.code(), "") << json::to_compact(updated.error());
    run(&svc::QueuedWork::validations);
    ASSERT_EQ(job().product->state, job_library::schema::ProductState::ready);
    ASSERT_EQ(job().description->pieces.size(), static_cast<std::size_t>(pieces));
  }

  // Takes a validated job to a running one and may be called again after the run has ended. The
  // number of loads still to confirm depends on what went before, so the loop sends confirmations
  // until the start is answered, three at most.
  void start() {
    receiver = h->subscribe_job_events();
    auto a = request("job:start", start_body(fingerprint()));
    run(&svc::QueuedWork::starts);
    for (int i = 0; i < 3 && !a.values; ++i) event(ev::ProgramLoaded{0, job().name});
    ASSERT_EQ(a.code(), "");
    sent_lines.clear();
    // Can be read only now: the product's file is written by the preparation of the first start,
    // not by the validation.
    read_product();
    set_workflow(native::guard::Workflow::running);
    event(ev::WorkflowChanged{cc::controller::Workflow::Running});
    ASSERT_EQ((*job().run)["state"], "running");
    (void)h->take_emits();
  }

  void read_product() {
    const std::string sha = *job().product->checksum;
    std::ifstream runs(programs->runs_path(sha));
    std::vector<std::array<std::uint64_t, 5>> spans;  // first, count, piece, source, step
    std::string text;
    while (std::getline(runs, text)) {
      // The spans stand one to a line and begin with a bracket; other lines of the file are passed
      // over.
      if (text.empty() || text.front() != '[') continue;
      std::array<std::uint64_t, 5> v{};
      ASSERT_EQ(std::sscanf(text.c_str(), "[%" SCNu64 ",%" SCNu64 ",%" SCNu64 ",%" SCNu64 ",%" SCNu64 "]", &v[0], &v[1],
                          &v[2], &v[3], &v[4]),
              5)
          << text;
      spans.push_back(v);
    }
    // Without provenance the product is the source: one piece.
    if (spans.empty()) spans.push_back({1, ~std::uint64_t{0} / 2, 1, 1, 1});
    std::ifstream product(data / "programs" / (sha + ".gcode"));
    ASSERT_TRUE(product);
    // Counts blank lines too, since the spans are in lines of the file. Blank lines then get no
    // entry, and that makes the index follow the sender's count.
    std::uint64_t number = 0;
    while (std::getline(product, text)) {
      ++number;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Piece 0 stands for a line that no span covers, such as the link between two pieces.
      Line line{number, 0, 0};
      for (const auto& [first, count, piece, source, step] : spans)
        if (number >= first && number < first + count)
          line = Line{number, static_cast<std::uint32_t>(piece), source + step * (number - first)};
      sent_lines.push_back(line);
    }
  }

  // The sender line of the k-th line (from 0) of a piece.
  std::uint64_t line_in(std::uint32_t piece, std::size_t k = 0) const {
    // `k` is counted down only at lines of the wanted piece, as the second half of the condition
    // is not evaluated for others. With pieces 0, 1, 1, 0, 2 in order, the call for piece 1 and k
    // = 1 passes the second line and returns 3.
    for (std::size_t i = 0; i < sent_lines.size(); ++i)
      if (sent_lines[i].piece == piece && k-- == 0) return i + 1;
    ADD_FAILURE() << "piece " << piece << " has too few lines";
    return 0;
  }
  std::uint64_t link_line() const {
    // Lines before the first piece belong to no piece either, so they are skipped until a piece
    // was seen. The result is the first line between two pieces.
    bool seen_piece = false;
    for (std::size_t i = 0; i < sent_lines.size(); ++i) {
      if (sent_lines[i].piece != 0) seen_piece = true;
      else if (seen_piece) return i + 1;
    }
    ADD_FAILURE() << "no line between pieces";
    return 0;
  }

  // The sender reports this line running (0 when a stop rewound it, with
  // the line it stopped at kept).
  void running(std::uint64_t line, std::uint64_t stopped = 0) {
    auto s = snapshot->copy();
    s.line_running = line;
    s.sender.stopped_line = stopped;
    snapshot->replace(std::move(s));
    event(ev::SenderChanged{s.sender});
  }
  // Runs the lookups queued now; how many there were.
  std::size_t lookups() {
    auto work = queued();
    // Lookups put aside by `saved` go first, as they were queued first. A line that waits is
    // queued by the hub when the one before comes back, so it is not run here but counted at the
    // next call.
    std::vector<svc::Job> jobs = std::exchange(held_lookups, {});
    for (auto& job : work.lookups) jobs.push_back(std::move(job));
    for (auto& job : jobs) {
      svc::Input input = job();
      h->located(std::move(std::get<svc::input::Located>(input).result));
    }
    return jobs.size();
  }
  // Saves the runs that ended in the history, as the actor does; the
  // lookups queued meanwhile wait for `lookups`.
  std::vector<svc::Job> held_lookups;
  void saved() {
    // Saving goes through `queued`, which takes the lookups out of the hub as well. They are kept
    // here, or a lookup in flight when the run ended would never come back.
    auto work = queued();
    for (auto& job : work.lookups) held_lookups.push_back(std::move(job));
  }
  // The job events of that name published since the last call for it.
  std::vector<hub::MachineEvent> published;
  std::vector<Value> events_named(const std::string& name) {
    // Reads everything that has arrived, then hands out and removes only the events of the name
    // asked for. The others stay in `published`, so asking for one name does not lose the events
    // of another.
    while (auto e = receiver->try_recv())
      if (auto* m = std::get_if<hub::MachineEvent>(&*e)) published.push_back(std::move(*m));
    std::vector<Value> out;
    std::erase_if(published, [&](hub::MachineEvent& m) {
      if (m.name != name) return false;
      out.push_back(std::move(m.payload));
      return true;
    });
    return out;
  }
  // The "run" of the last "job:changed" emitted since the last call.
  std::optional<Value> changed_run() {
    std::optional<Value> out;
    for (auto& e : h->take_emits())
      if (e.event == "job:changed") out = e.arguments.at(0)["job"]["run"];
    return out;
  }
};

// From a "job:start" until its run begins the served job cannot change,
// and the controller is told to start only once it confirmed the load of
// that job's product: nothing else can run in its place.
TEST_F(PiecesTest, AStartHoldsTheJobUntilItsRunBeginsAndStartsOnlyItsProduct) {
  grid_job(2);
  // The controller took the loads and the unload the job asked for so far.
  event(ev::ProgramLoaded{6, job().name});
  event(ev::ProgramUnloaded{});
  const std::string id = job().id;
  const Value recipe = job().recipe.to_value();
  auto other = programs->store_text("G0 X3\n");
  ASSERT_TRUE(other);
  // Tries each way of changing the served job, from the requests to an upload of another program.
  // The bodies are right for the job as it is, even the fingerprint, which the hub still gives
  // while a start is under way, so the start alone can be the reason for the refusal.
  auto changes_refused = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::vector<std::pair<std::string, Value>> changes{
        {"job:update", Value{{"id", id}, {"baseRevision", job().revision}, {"recipe", recipe}}},
        {"job:unload", Value{{"id", id}}},
        {"job:create", Value{{"port", "simulator"}, {"from", Value{{"kind", "source"}, {"sha256", (*other)->hash()}}}}},
        {"job:start", start_body(fingerprint())},
    };
    for (const auto& [name, body] : changes) EXPECT_EQ(request(name, body).code(), "jobInProgress") << name;
    std::optional<svc::LoadReply> upload;
    // An upload is refused by the value returned, as status 409 and not through an
    // acknowledgement.
    auto refusal = h->load_program("simulator", "other.nc", std::nullopt, Value::object(), svc::held(*other),
                                   [&upload](svc::LoadReply r) { upload = std::move(r); }, nullptr);
    ASSERT_TRUE(refusal) << "an upload is refused";
    EXPECT_EQ(refusal->status, 409u);
    EXPECT_EQ(job().id, id);
    EXPECT_EQ(job().revision, 2u);
  };
  sent.requests.clear();
  auto started = request("job:start", start_body(fingerprint()));
  // The job has to be held in each of the three stages of a start: while its product is prepared,
  // while the controller loads it, and after the start was sent but before the machine runs.
  changes_refused("while the product is made");
  run(&svc::QueuedWork::starts);
  ASSERT_EQ(sent.requests.size(), 1u);
  ASSERT_EQ(sent.requests[0]->commands.size(), 1u) << "the load goes alone";
  EXPECT_TRUE(std::holds_alternative<cmd::Load>(sent.requests[0]->commands[0]));
  EXPECT_FALSE(started.values);
  changes_refused("while the product loads");
  // Removes the load from the record, so the request found after the confirmation is the start and
  // nothing else.
  sent.requests.clear();
  event(ev::ProgramLoaded{40, job().name});
  ASSERT_EQ(started.code(), "") << json::to_compact(Value(*started.values));
  EXPECT_EQ(started.result()["id"], id);
  EXPECT_EQ(started.result()["checksum"], *job().product->checksum);
  ASSERT_EQ(sent.requests.size(), 1u);
  ASSERT_EQ(sent.requests[0]->commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Start>(sent.requests[0]->commands[0])) << "the start follows the load";
  // The app has its answer, but the machine has not reported running yet. Until it does, a change
  // could still replace the job that is about to run.
  changes_refused("once the start is sent");
  set_workflow(native::guard::Workflow::running);
  event(ev::WorkflowChanged{cc::controller::Workflow::Running});
  EXPECT_EQ((*job().run)["state"], "running");
  EXPECT_EQ((*job().run)["revision"], 2);
  EXPECT_EQ((*job().run)["product"], *job().product->checksum);
}

// A start that fails on its way lets the job change again.
TEST_F(PiecesTest, AStartThatFailsOnItsWayLetsTheJobChangeAgain) {
  grid_job(2);
  event(ev::ProgramLoaded{6, job().name});
  event(ev::ProgramUnloaded{});
  const Value recipe = job().recipe.to_value();
  // Sends the recipe the job already has. That still makes a new revision, so success here shows
  // that the job may change, and the validation has to run again before the next start.
  auto update = [&] {
    return request("job:update", Value{{"id", job().id}, {"baseRevision", job().revision}, {"recipe", recipe}});
  };
  // The controller cannot load the product.
  auto failed = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::LoadFailed{job().name, "gone"});
  ASSERT_TRUE(failed.values);
  // Empty because this refusal is a plain text without a code; the text itself is compared on the
  // next line.
  EXPECT_EQ(failed.code(), "");
  EXPECT_EQ(json::to_compact(Value(*failed.values)), "[\"Cannot read " + job().name + ": gone\"]");
  EXPECT_EQ(update().code(), "");
  run(&svc::QueuedWork::validations);
  // The controller's own guard refuses the start.
  sent.requests.clear();
  auto refused = request("job:start", start_body(fingerprint()));
  run(&svc::QueuedWork::starts);
  event(ev::ProgramLoaded{40, job().name});
  // The app was answered when the load was confirmed, so this start counts as accepted although
  // the controller turns it down below.
  EXPECT_EQ(refused.code(), "");
  ASSERT_FALSE(sent.requests.empty());
  auto& start = sent.requests.back();
  ASSERT_TRUE(std::holds_alternative<cmd::Start>(start->commands.at(0)));
  EXPECT_EQ(update().code(), "jobInProgress");
  // Hands the start's own reply back with the refusal. By it the hub knows that this start is
  // over, and the job is free once more.
  h->controller(connection, native::controller::output::Refused{std::move(start->reply), native::guard::Refusal::job_in_progress});
  EXPECT_EQ(update().code(), "");
}

TEST_F(PiecesTest, PassingIntoTheNextPieceCompletesTheOneBefore) {
  grid_job(4);
  start();
  struct Step {
    std::uint64_t line;
    std::vector<std::uint32_t> completed;
  };
  // The pieces told run 1, 2, 3 although the line goes back to piece 1 in between: a step back
  // tells nothing, and piece 1 is not told a second time.
  const std::vector<Step> steps = {
      {line_in(1), {}},         // the first location: no piece before it
      {line_in(1, 3), {}},      // within the same piece
      {link_line(), {}},        // a link belongs to no piece
      {line_in(2), {1}},
      {line_in(1, 2), {}},      // back to a lower piece
      {line_in(3), {2}},        // entering a higher piece completes the ones before not told yet
      {line_in(4, 1), {3}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    running(steps[i].line);
    // Each step waits for its own lookup to come back, so no line is replaced by a newer one and
    // each step's events belong to that step.
    EXPECT_EQ(lookups(), 1u) << "step " << i;
    std::vector<std::uint32_t> got;
    for (const auto& e : events_named("job.pieceCompleted")) {
      EXPECT_EQ(e["pieceCount"], 4);
      EXPECT_EQ(e["port"], "simulator");
      got.push_back(e["piece"].get<std::uint32_t>());
    }
    EXPECT_EQ(got, steps[i].completed) << "step " << i;
  }
  // The progress event says where the run is.
  event(ev::RunProgress{std::nullopt, 10, 40, 1000, 2000, false, false});
  auto progress = events_named("job.progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["piece"], 4);
  EXPECT_EQ(progress[0]["pieceCount"], 4);
}

// Only the newest line is looked up: short pieces are passed over between
// two lookups, and the end of the program lies in no piece. Each piece's end
// is told once all the same, in order, the last ones before the run's end.
TEST_F(PiecesTest, PiecesPassedOverBetweenLookupsAreToldAllTheSame) {
  grid_job(4);
  start();
  running(line_in(1));
  lookups();
  running(line_in(3));
  lookups();
  std::vector<std::uint32_t> got;
  for (const auto& e : events_named("job.pieceCompleted")) got.push_back(e["piece"].get<std::uint32_t>());
  // The run was located in piece 1 and then in piece 3. Piece 2 was never seen, but it must have
  // ended too, so both are told, the lower one first.
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
  // Piece 4 goes by unseen: the run ends with piece 3 the last one located.
  set_workflow(native::guard::Workflow::idle);
  event(ev::ProgramFinished{job().name});
  (void)queued();  // the run is saved in the history, then its end is told
  std::vector<std::string> order;
  got.clear();
  while (auto e = receiver->try_recv()) {
    auto* m = std::get_if<hub::MachineEvent>(&*e);
    if (!m || (m->name != "job.pieceCompleted" && m->name != "job.completed")) continue;
    order.push_back(m->name);
    if (m->name == "job.pieceCompleted") got.push_back(m->payload["piece"].get<std::uint32_t>());
  }
  // The end of the program completes piece 3, the last one located, before the run itself is told
  // as completed. Piece 4 gets no event of its own, as no lookup ever placed the run in it.
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(order, (std::vector<std::string>{"job.pieceCompleted", "job.completed"}));
  EXPECT_EQ((*job().run)["state"], "completed");
}

TEST_F(PiecesTest, LinesThatArriveDuringALookupLeaveOnlyTheNewestWaiting) {
  grid_job(4);
  start();
  running(line_in(1));
  // The first line is being looked up, so each of these three replaces the one waiting before it.
  // Of the three only the last is ever looked up.
  for (std::uint64_t k = 1; k <= 3; ++k) running(line_in(2, k));
  EXPECT_EQ(lookups(), 1u) << "one lookup at a time";
  EXPECT_TRUE(events_named("job.pieceCompleted").empty());
  // The hub sends the waiting line off as soon as the first lookup is back. Reporting that same
  // line again adds no further lookup.
  running(line_in(2, 3));  // the waiting line, now in flight
  EXPECT_EQ(lookups(), 1u) << "the waiting line went next";
  EXPECT_EQ(events_named("job.pieceCompleted").size(), 1u);
  running(line_in(2, 3));  // the line looked up last
  // The position is known for this line already, so an unchanged line costs no further lookup.
  EXPECT_EQ(lookups(), 0u);
}

TEST_F(PiecesTest, AStopInsideAPieceTellsWhereTheRunStopped) {
  grid_job(4);
  struct Case {
    const char* name;
    // In the first case the place of the stop is known when the run ends. In the second the run
    // moved on by two lines and the lookup for the new line is still under way.
    bool located_before;  // the stop line is the line located last
  };
  for (const Case& c : {Case{"located before", true}, Case{"looked up after", false}}) {
    SCOPED_TRACE(c.name);
    start();
    running(line_in(3));
    lookups();
    const std::uint64_t at = c.located_before ? line_in(3) : line_in(3, 2);
    if (!c.located_before) running(at);  // still in flight when the run stops
    set_workflow(native::guard::Workflow::idle);
    // The stop must be placed by the line that was running last and not by the sender's stop line,
    // which says 1 here.
    running(0, 1);  // a reset leaves the sender's own stop line at the top
    event(ev::ProgramStopped{});
    saved();  // the apps hear of the end once it is in the history
    auto ended = changed_run();
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["state"], "interrupted");
    EXPECT_EQ((*ended)["reason"], "stopped");
    EXPECT_EQ((*ended)["machineLost"], false);
    if (c.located_before) {
      EXPECT_EQ(lookups(), 0u) << "the stop was located already";
    } else {
      EXPECT_FALSE(ended->contains("stoppedAt")) << "not known yet";
      // The run is told as ended first, without its place. When the lookup comes back the place is
      // added and the job is announced once more.
      EXPECT_EQ(lookups(), 1u) << "the lookup in flight is the stop's";
      ended = changed_run();
      ASSERT_TRUE(ended) << "the located stop is announced";
    }
    // `at` is in the sender's count from 1, the entries are counted from 0.
    const Line& stopped = sent_lines[at - 1];
    const Value expected{{"piece", 3}, {"productLine", stopped.product}, {"sourceLine", stopped.source}};
    EXPECT_EQ((*ended)["stoppedAt"], expected);
    EXPECT_EQ(*job().run, *ended);
    EXPECT_EQ(lookups(), 0u) << "nothing more is looked up after the stop";

    // The history record places the stop the same way.
    ASSERT_EQ(saved_runs.size(), 1u);
    // Takes the record out and leaves the list empty, so the count of one also holds for the
    // second case. In that case the record was saved before the place was known, and it has the
    // place all the same.
    auto saved = std::exchange(saved_runs, {})[0];
    ASSERT_TRUE(saved) << saved.error().chain();
    auto ran = history->ran(saved->id);
    ASSERT_TRUE(ran && *ran);
    ASSERT_TRUE((*ran)->stopped_at);
    EXPECT_EQ((*ran)->stopped_at->to_json(), expected);
  }
}

TEST_F(PiecesTest, StopsThatCannotBePlacedLeaveNoStoppedAt) {
  grid_job(4);
  struct Case {
    const char* name;
    // Functions rather than numbers, because the lines of the product are known only after the
    // start inside the loop.
    std::function<std::uint64_t(PiecesTest&)> line;
    std::function<void(PiecesTest&)> end;
  };
  const std::vector<Case> cases = {
      {"a stop between two pieces", [](PiecesTest& t) { return t.link_line(); },
       [](PiecesTest& t) { t.event(ev::ProgramStopped{}); }},
      {"a stop past the program's end", [](PiecesTest& t) { return t.sent_lines.size() + 5; },
       [](PiecesTest& t) { t.event(ev::RunAlarm{std::nullopt, "Hard limit"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    running(line_in(1));
    lookups();
    running(c.line(*this));
    set_workflow(native::guard::Workflow::idle);
    running(0, c.line(*this));
    c.end(*this);
    EXPECT_EQ((*job().run)["state"], "interrupted");
    // The line is looked up once and found in no piece. That is a final answer: the run keeps no
    // `stoppedAt`, and the lookup is not tried again.
    EXPECT_EQ(lookups(), 1u);
    EXPECT_FALSE(job().run->contains("stoppedAt"));
    EXPECT_EQ(lookups(), 0u) << "not asked again";
    (void)queued();
  }
}

TEST_F(PiecesTest, ALookupOfAnEarlierRunChangesNothing) {
  grid_job(4);
  start();
  running(line_in(1));
  lookups();
  running(line_in(2));
  // Taking the work without running it leaves this lookup open while its run ends and the next one
  // begins.
  auto old = queued();  // in flight while the run ends and another starts
  ASSERT_EQ(old.lookups.size(), 1u);
  set_workflow(native::guard::Workflow::idle);
  running(0, line_in(2));
  event(ev::ProgramStopped{});
  (void)queued();
  start();
  running(line_in(1));
  // The result places the run in piece 2, the new run in piece 1. Taken for the new run it would
  // complete piece 1 too early, and it would count as the answer to the lookup that is still open.
  h->located(std::move(std::get<svc::input::Located>(old.lookups[0]()).result));
  EXPECT_TRUE(events_named("job.pieceCompleted").empty());
  EXPECT_EQ(lookups(), 1u) << "the new run's own lookup is still in flight";
  running(line_in(2));
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(events_named("job.pieceCompleted").size(), 1u);
}

TEST_F(PiecesTest, TheSenderStatusAndTheHealthTellWhereTheRunIs) {
  grid_job(3);
  start();
  // What the status and the health should say for a line in the sender's count. `sourceLines` is
  // the length of one piece's source, not of the whole product.
  auto at = [&](std::uint64_t line) {
    return Value{{"piece", sent_lines[line - 1].piece},
                 {"pieceCount", 3},
                 {"sourceLine", sent_lines[line - 1].source},
                 {"sourceLines", job().source.lines}};
  };
  // Nothing is known before the first lookup came back.
  running(line_in(1));
  auto status = last_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->contains("job")) << json::to_compact(*status);
  EXPECT_TRUE(h->health()["job"]["pieces"].is_null());
  lookups();
  const std::vector<std::uint64_t> lines{line_in(1, 2), line_in(2, 1), line_in(3, 3)};
  std::uint64_t located = line_in(1);
  // The status lags one lookup behind. While the third line of piece 1 is reported it still tells
  // the first, and the third is told with the next line, after the lookup came back.
  for (std::uint64_t line : lines) {
    running(line);
    status = last_status();
    ASSERT_TRUE(status);
    // The status tells the last line located; its own line is looked up now.
    EXPECT_EQ(json::to_compact((*status)["job"]), json::to_compact(at(located))) << "line " << line;
    EXPECT_EQ(json::to_compact(h->health()["job"]["pieces"]), json::to_compact(at(located))) << "line " << line;
    lookups();
    located = line;
  }
  EXPECT_EQ(json::to_compact(h->health()["job"]["pieces"]), json::to_compact(at(located)));
  // Once the run has ended, nothing is told.
  set_workflow(native::guard::Workflow::idle);
  running(0, lines.back());
  event(ev::ProgramStopped{});
  status = last_status();
  running(0, lines.back());
  status = last_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->contains("job")) << json::to_compact(*status);
  EXPECT_TRUE(h->health()["job"].is_null());
}

TEST_F(PiecesTest, ASinglePieceRunReportsNoPieces) {
  ready_job();  // no operations: the product is the source
  start();
  // The lines are looked up as in a grid, but a single piece is no progress worth counting, so
  // neither the events nor the progress name a piece.
  for (std::size_t k = 0; k < 4; ++k) {
    running(line_in(1, k));
    lookups();
  }
  event(ev::RunProgress{std::nullopt, 4, 10, 1000, 2000, false, false});
  EXPECT_TRUE(events_named("job.pieceCompleted").empty());
  auto progress = events_named("job.progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_FALSE(progress[0].contains("piece"));
  EXPECT_FALSE(progress[0].contains("pieceCount"));
}


// Resume plans: worked out on the program of the job's last start, answered
// once their blocking work comes back, and kept for "job:startFrom".
struct PlansTest : PiecesTest {
  // Runs the plan requests queued now and hands their answers back.
  std::size_t plans() {
    // Plans are worked out as blocking work, and a request that passed its checks is answered when
    // the result is handed back here. The count also shows when a refused request queued nothing.
    auto work = queued();
    for (auto& job : work.plans) h->planned(std::move(std::get<svc::input::Planned>(job()).result));
    return work.plans.size();
  }
  // Without `line` the key is left out of the body and the plan begins at the start of the piece.
  Value plan_body(Value piece, std::optional<Value> line = std::nullopt) const {
    Value body{{"id", job().id}, {"revision", job().revision}, {"piece", std::move(piece)}};
    if (line) body["line"] = *line;
    return body;
  }
  // A 4-piece run stopped in piece 3.
  void stopped_in_piece_3() {
    // Leaves an idle machine that still has the job's product loaded. Plans are made for that
    // program, and a start from a plan needs it.
    grid_job(4);
    start();
    running(line_in(3, 2));
    lookups();
    set_workflow(native::guard::Workflow::idle);
    running(0, line_in(3, 2));
    event(ev::ProgramStopped{});
    (void)queued();
    (void)h->take_emits();
  }
  // Two fingerprints travel together: `fingerprint` is that of the plan and says where and how to
  // start, `check` is that of the job's warnings. Either one can be the reason for a refusal.
  Value start_from(const Value& plan, std::optional<std::string> check) {
    Value body{{"id", job().id}, {"revision", job().revision}, {"piece", plan["piece"]},
               {"fingerprint", plan["fingerprint"]}};
    if (check) body["check"] = *check;
    return body;
  }
};

TEST_F(PlansTest, RequestsForAPlanAreCheckedFirst) {
  grid_job(4);
  // The job is validated and has a checksum, but that alone is not enough, since a plan reads the
  // program file.
  auto early = request("job:resumePlan", plan_body(1));
  EXPECT_EQ(early.code(), "notRunYet") << "the product is made by the first start";
  EXPECT_EQ(early.error()["message"], "Start this job from the beginning once: its program is made when it starts.");
  start();
  struct Case {
    const char* name;
    Value body;
    std::string message;
  };
  const std::string pieces = "Choose a piece between 1 and 4.";
  const std::string lines = "line is a line of the source, from 1, or null.";
  const std::vector<Case> cases = {
      {"piece 0", plan_body(0), pieces},
      {"a piece past the grid", plan_body(5), pieces},
      {"a piece as text", plan_body("2"), pieces},
      {"no piece", Value{{"id", job().id}, {"revision", job().revision}}, pieces},
      {"line 0", plan_body(2, Value(0)), lines},
      {"a negative line", plan_body(2, Value(-1)), lines},
      {"a fractional line", plan_body(2, Value(2.5)), lines},
      {"a line as text", plan_body(2, Value("12")), lines},
  };
  for (const auto& c : cases) {
    auto a = request("job:resumePlan", c.body);
    EXPECT_EQ(a.code(), "invalidRequest") << c.name;
    if (a.values) {
      EXPECT_EQ(a.error()["message"], c.message) << c.name;
    }
  }
  Value stale = plan_body(1);
  // All else in this body is right, so the revision alone causes the refusal.
  stale["revision"] = 7;
  EXPECT_EQ(request("job:resumePlan", stale).code(), "staleRevision");
  EXPECT_EQ(plans(), 0u) << "nothing refused was planned";
}

// An app that sends no check never shows warnings: its start from the top
// passes while the job has none, and is refused with them when it has some.
TEST_F(PlansTest, AStartFromTheTopWithoutACheckPassesOnlyWithoutWarnings) {
  struct Case {
    const char* what;
    bool warnings;
    std::optional<std::string> check;  // "" for the fingerprint of now
    std::string code;
  };
  // With no warnings a check may be left out, but one that is sent must still match. With warnings
  // it is needed.
  const std::vector<Case> cases{
      {"no warnings, no check", false, std::nullopt, ""},
      {"no warnings, the check of now", false, "", ""},
      {"no warnings, another check", false, std::string(64, '0'), "checkChanged"},
      {"warnings, no check", true, std::nullopt, "checkChanged"},
      {"warnings, the check of now", true, "", ""},
  };
  // A piece that drives its spindle: production has nothing to warn of.
  grid_job(2, "G21\nG90\nM3 S1000\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F300\nG1 X5 Y0 F600\nG0 Z5\nM5\n");
  // A start from a line needs the job's product in the controller, so the job is started once and
  // stopped before the cases begin.
  start();
  set_workflow(native::guard::Workflow::idle);
  running(0, line_in(2));
  event(ev::ProgramStopped{});
  (void)queued();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Homed, and with the links at the machine's safe height, the grid job
    // has no warning; a machine that has not homed gives two.
    auto snap = snapshot->copy();
    snap.homed = !c.warnings;
    snapshot->replace(std::move(snap));
    // The value is the same as the link height in the recipe, which is what keeps the grid from
    // being warned of.
    store.lock()->machine_settings = c.warnings ? Value::object() : Value{{"job", Value{{"linkMachineZ", -5}}}};
    auto checked = request("job:check", Value{{"id", job().id}, {"revision", job().revision},
                                              {"checksum", *job().product->checksum}});
    ASSERT_EQ(checked.code(), "");
    ASSERT_EQ(checked.result()["warnings"].empty(), !c.warnings) << json::to_compact(checked.result()["warnings"]);
    Value body{{"id", job().id}, {"revision", job().revision}, {"piece", 1}};
    // The empty text in the table stands for the fingerprint the check has just given; anything
    // else is sent as it is.
    if (c.check) body["check"] = c.check->empty() ? checked.result()["fingerprint"].get<std::string>() : *c.check;
    sent.requests.clear();
    auto a = request("job:startFrom", body);
    EXPECT_EQ(a.code(), c.code) << (a.values ? json::to_compact(Value(*a.values)) : "unanswered");
    if (c.code.empty()) {
      // The start was passed on but the controller has not settled it yet. That is why the empty
      // code above is not read as a success here.
      EXPECT_FALSE(a.values) << "answered by the controller";
      ASSERT_EQ(sent.requests.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<cmd::Start>(sent.requests[0]->commands.back()));
    } else {
      EXPECT_TRUE(sent.requests.empty());
      EXPECT_EQ(a.error()["warnings"], checked.result()["warnings"]);
      EXPECT_EQ(a.error()["fingerprint"], checked.result()["fingerprint"]);
    }
  }
}

TEST_F(PlansTest, AStartFromTheTopOfTheFirstPieceSetsThePowerOnModesFirst) {
  grid_job(2, "G21\nG90\nM3 S1000\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F300\nG1 X5 Y0 F600\nG0 Z5\nM5\n");
  start();
  set_workflow(native::guard::Workflow::idle);
  running(0, line_in(2));
  event(ev::ProgramStopped{});
  (void)queued();
  auto snap = snapshot->copy();
  // Homed and with the link height set below, the job has no other warning, so the one counted
  // must come from the probing word left in the parser.
  snap.homed = true;
  for (auto& m : snap.state.modal)
    if (m.name == "motion") m.words = {"G38.2"};
  snapshot->replace(std::move(snap));
  store.lock()->machine_settings = Value{{"job", Value{{"linkMachineZ", -5}}}};
  auto checked = request("job:check", Value{{"id", job().id}, {"revision", job().revision},
                                            {"checksum", *job().product->checksum}});
  ASSERT_EQ(checked.code(), "");
  ASSERT_EQ(checked.result()["warnings"].size(), 1u);
  EXPECT_EQ(checked.result()["warnings"][0]["kind"], "modalStateLeft");
  sent.requests.clear();
  auto a = request("job:startFrom", Value{{"id", job().id}, {"revision", job().revision}, {"piece", 1},
                                         {"check", checked.result()["fingerprint"]}});
  EXPECT_EQ(a.code(), "");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& commands = sent.requests[0]->commands;
  ASSERT_EQ(commands.size(), 2u);
  const auto* from = std::get_if<cmd::StartFrom>(&commands[0]);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->line, 1u);
  EXPECT_EQ(from->preamble, std::vector<std::string>{"G0 G54 G17 G21 G90 G94"});
}

TEST_F(PlansTest, APlanStartsThePieceBehindItsPreamble) {
  stopped_in_piece_3();
  auto planned = request("job:resumePlan", plan_body(3));
  EXPECT_FALSE(planned.values) << "answered by the blocking work";
  ASSERT_EQ(plans(), 1u);
  ASSERT_EQ(planned.code(), "") << json::to_compact(planned.error());
  const Value& plan = planned.result();
  // The reply's keys come in byte order, the grid link with them.
  const std::string text = json::to_compact(plan);
  std::vector<std::string> keys;
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "line", "lineCount", "linkMachineZ", "piece", "pieceCount",
                                            "preamble", "productLine", "safeZ", "sourceLine", "state", "version",
                                            "warnings"}))
      << text;
  EXPECT_EQ(plan["version"], 2);
  EXPECT_EQ(plan["piece"], 3);
  EXPECT_EQ(plan["pieceCount"], 4);
  EXPECT_EQ(plan["linkMachineZ"], -5);
  EXPECT_TRUE(plan["safeZ"].is_null()) << "the link height is the safe height";
  // The piece starts at its first run: the source's first line.
  const Line& first = sent_lines[line_in(3) - 1];
  EXPECT_EQ(plan["productLine"], first.product);
  EXPECT_EQ(plan["line"], first.product);
  EXPECT_EQ(plan["sourceLine"], first.source);
  EXPECT_EQ(plan["state"]["units"], "mm");
  EXPECT_TRUE(plan["warnings"].is_array());
  ASSERT_TRUE(plan["preamble"].is_array());
  ASSERT_FALSE(plan["preamble"].empty());

  // Without the check of the job as it is now the plan does not start.
  sent.requests.clear();
  auto unchecked = request("job:startFrom", start_from(plan, std::nullopt));
  EXPECT_EQ(unchecked.code(), "checkChanged");
  // Accepted and sent on. The code is empty because no answer has come yet, which the test
  // confirms further down, before the controller settles the request.
  auto other = request("job:startFrom", start_from(plan, fingerprint()));
  EXPECT_EQ(other.code(), "") << "a known fingerprint is not yet an answer";
  Value wrong = start_from(plan, fingerprint());
  wrong["fingerprint"] = std::string(64, '0');
  EXPECT_EQ(request("job:startFrom", wrong).code(), "planNotCurrent");
  Value by_line = start_from(plan, fingerprint());
  // The plan was asked for by piece alone. Naming a line makes it another request, even though the
  // line is the one the plan starts at.
  by_line["line"] = first.source;
  EXPECT_EQ(request("job:startFrom", by_line).code(), "planNotCurrent") << "planned by piece, not by line";

  // What went to the controller: the plan's line in the sender's count and
  // its preamble, then the start.
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& commands = sent.requests[0]->commands;
  ASSERT_EQ(commands.size(), 2u);
  const auto* from = std::get_if<cmd::StartFrom>(&commands[0]);
  ASSERT_TRUE(from);
  // The plan gives the line of the product file, the controller counts in the sender's numbering
  // without blank lines; the hub translates the one into the other.
  EXPECT_EQ(from->line, line_in(3));
  std::vector<std::string> preamble;
  for (const auto& l : plan["preamble"]) preamble.push_back(l.get<std::string>());
  EXPECT_EQ(from->preamble, preamble);
  EXPECT_TRUE(std::holds_alternative<cmd::Start>(commands[1]));
  EXPECT_FALSE(other.values);
  ASSERT_TRUE(from->request);
  // The number in the command ties the controller's outcome to the waiting request. Settled
  // without a refusal, it is answered with a single null.
  event(ev::RequestSettled{*from->request, std::nullopt});
  ASSERT_TRUE(other.values);
  EXPECT_EQ(other.values->size(), 1u);
  EXPECT_TRUE(other.error().is_null());
}

TEST_F(PlansTest, APlanByLineFindsTheLineInThePiece) {
  stopped_in_piece_3();
  // The fourth line of piece 3, with its numbers in both the product and the source.
  const Line& at = sent_lines[line_in(3, 3) - 1];
  auto planned = request("job:resumePlan", plan_body(3, Value(at.source)));
  plans();
  ASSERT_EQ(planned.code(), "") << json::to_compact(planned.error());
  EXPECT_EQ(planned.result()["productLine"], at.product);
  EXPECT_EQ(planned.result()["sourceLine"], at.source);
  Value body = start_from(planned.result(), fingerprint());
  // A plan made for a line has to be started with the same line; compare the test before, where a
  // plan made without one is refused when a line is added.
  body["line"] = at.source;
  sent.requests.clear();
  EXPECT_FALSE(request("job:startFrom", body).values);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(std::get<cmd::StartFrom>(sent.requests[0]->commands[0]).line, line_in(3, 3));

  // The request is well formed, so it is accepted and planned. Only the blocking work, which reads
  // the program, finds that the piece has no such line.
  auto missing = request("job:resumePlan", plan_body(3, Value(999)));
  plans();
  EXPECT_EQ(missing.error()["message"], "Piece 3 has no line 999 of the source.");
}

TEST_F(PlansTest, APlanIsNotCurrentOnceTheControllerLoadsTheProgramAgain) {
  stopped_in_piece_3();
  auto kept = request("job:resumePlan", plan_body(2));
  plans();
  ASSERT_EQ(kept.code(), "");
  // Two plans are in play: one already answered, and this one still being worked out while the
  // program is loaded anew. Both have to be refused afterwards, each with its own message.
  auto late = request("job:resumePlan", plan_body(4));
  auto pending = queued();  // worked out while the program changes
  ASSERT_EQ(pending.plans.size(), 1u);

  // The port closes and opens again: the job's program is loaded again.
  h->controller(connection, native::controller::output::Closed{});
  sent.requests.clear();
  auto to_open = h->open(kA, "simulator", Value::object(), nullptr);
  ASSERT_TRUE(to_open);
  // Set before the events that follow, as the hub takes them for the connection they name.
  connection = 8;
  h->opened("simulator", to_open->options,
            svc::OpenedConnection{std::make_unique<FakeLink>(sent), snapshot, connection});
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto* load = std::get_if<cmd::Load>(&sent.requests[0]->commands.at(0));
  ASSERT_TRUE(load) << "the job's program is loaded again";
  const auto* stored = dynamic_cast<const svc::StoredProgram*>(load->source.get());
  ASSERT_TRUE(stored);
  // After a start the product is the program to bring back, not the source the job began with.
  EXPECT_EQ(stored->sha256(), *job().product->checksum);
  event(ev::ProgramLoaded{0, job().name});
  ASSERT_TRUE(h->loaded_program());

  // The plan itself was worked out without fault. It is refused because the load it was made for
  // is no longer the one in the controller.
  h->planned(std::move(std::get<svc::input::Planned>(pending.plans[0]()).result));
  EXPECT_EQ(late.code(), "planNotCurrent");
  EXPECT_EQ(late.error()["message"], "The program changed while its plan was worked out.");
  auto refused = request("job:startFrom", start_from(kept.result(), fingerprint()));
  EXPECT_EQ(refused.code(), "planNotCurrent");
  EXPECT_EQ(refused.error()["message"], "This start line was not planned for the loaded program: check its plan again.");
  // Planned again for the program now loaded, it starts.
  auto again = request("job:resumePlan", plan_body(2));
  plans();
  ASSERT_EQ(again.code(), "");
  // Equal fingerprints show that the earlier refusal was not about the content of the plan: the
  // hub also ties a plan to the load it was made for, and planning again makes the same plan
  // valid.
  EXPECT_EQ(again.result()["fingerprint"], kept.result()["fingerprint"]) << "the same plan of the same program";
  sent.requests.clear();
  EXPECT_FALSE(request("job:startFrom", start_from(again.result(), fingerprint())).values);
  EXPECT_EQ(sent.requests.size(), 1u);
}

}  // namespace
