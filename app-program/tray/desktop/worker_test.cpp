/*
 * Runs the worker loop on a real thread against a host that records its calls, and checks both the
 * reports that come back and the order of those calls. A test sends requests through one channel
 * and reads reports from the other, while a record shared under a mutex sets how the host behaves
 * and keeps what was asked of it. Reading the reports one by one also tells the test how far the
 * worker has come.
 */
#include "tray/desktop/worker.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tray::desktop {
namespace {

using namespace std::chrono_literals;

// A host that records what the worker asks of it.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool start_succeeds = true;
  bool job = false;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct FakeHost {
  // Shared with the test because the worker takes its host by value, out of the test's reach.
  std::shared_ptr<Record> record;
  bool hosted = false;
  // add() locks the mutex itself and a std::mutex cannot be locked twice by one thread, so the
  // lock here must follow that call.
  void start() {
    record->add("start");
    std::lock_guard lock(record->mutex);
    hosted = record->start_succeeds;
  }
  void stop() {
    // A stop with nothing hosted leaves no trace, so a restart after a failed start records just
    // another "start".
    if (hosted) record->add("stop");
    hosted = false;
  }
  Snapshot snapshot() const { return {hosted, hosted ? ServerState::Running : ServerState::Stopped}; }
  void open_pairing_window() const { record->add("pair"); }
  bool job_running() const {
    std::lock_guard lock(record->mutex);
    return hosted && record->job;
  }
};
static_assert(Host<FakeHost>);

// After 30 s, or on a closed channel, the test is marked failed and gets an ended report instead
// of waiting forever.
Report next_report(Receiver<Report>& reports) {
  auto got = reports.recv_until(std::chrono::steady_clock::now() + 30s);
  if (!std::holds_alternative<Report>(got)) {
    ADD_FAILURE() << "no report";
    return Report::ended();
  }
  return std::get<Report>(got);
}

struct Running {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::optional<Sender<Request>> requests;
  std::optional<Receiver<Report>> reports;
  std::thread thread;
  // The default of one hour keeps timed reports out, so each status read after the first answers a
  // request.
  void start(std::chrono::milliseconds period = 1h) {
    auto [request_tx, request_rx] = unbounded_channel<Request>();
    auto [report_tx, report_rx] = unbounded_channel<Report>();
    requests.emplace(std::move(request_tx));
    reports.emplace(std::move(report_rx));
    thread = std::thread(worker<FakeHost>, FakeHost{record}, std::move(report_tx), std::move(request_rx), period);
  }
  ~Running() {
    // Closing the request channel must come before the join: a waiting worker sees it closed and
    // leaves its loop, otherwise it would go on reporting.
    requests.reset();
    if (thread.joinable()) thread.join();
  }
};

TEST(TrayWorker, EachRequestIsFollowedByItsStatusAndQuitEndsWithTheStop) {
  Running w;
  w.start();
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  w.requests->send(Request::OpenPairingWindow);
  w.requests->send(Request::Restart);
  w.requests->send(Request::Quit);
  // These two statuses answer the pairing request and the restart; the quit gives no status, just
  // the end.
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  EXPECT_EQ(next_report(*w.reports), Report::ended());
  w.thread.join();
  EXPECT_EQ(w.record->taken(), (std::vector<std::string>{"start", "pair", "stop", "start", "stop"}));
}

TEST(TrayWorker, ARunningJobRefusesRestartAndQuitAndTheServerStays) {
  Running w;
  w.record->job = true;
  w.start();
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  w.requests->send(Request::Restart);
  EXPECT_EQ(next_report(*w.reports), Report::refused());
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  w.requests->send(Request::Quit);
  EXPECT_EQ(next_report(*w.reports), Report::refused());
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  EXPECT_EQ(w.record->taken(), (std::vector<std::string>{"start"}));
  {
    std::lock_guard lock(w.record->mutex);
    w.record->job = false;
  }
  w.requests->send(Request::Quit);
  EXPECT_EQ(next_report(*w.reports), Report::ended());
  w.thread.join();
  EXPECT_EQ(w.record->taken(), (std::vector<std::string>{"start", "stop"}));
}

TEST(TrayWorker, AFailedStartIsTriedAgainByARestartAndAQuitNeedsNoJobCheck) {
  Running w;
  w.record->start_succeeds = false;
  w.record->job = true;  // no server is hosted, so no job can refuse
  w.start();
  EXPECT_EQ(next_report(*w.reports), Report::status(false, ServerState::Stopped));
  {
    std::lock_guard lock(w.record->mutex);
    w.record->start_succeeds = true;
  }
  w.requests->send(Request::Restart);
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  {
    // The restart has made the host a hosted one, so the job flag now counts and would have the
    // quit refused.
    std::lock_guard lock(w.record->mutex);
    w.record->job = false;
  }
  w.requests->send(Request::Quit);
  EXPECT_EQ(next_report(*w.reports), Report::ended());
  w.thread.join();
  EXPECT_EQ(w.record->taken(), (std::vector<std::string>{"start", "start", "stop"}));
}

TEST(TrayWorker, ReportsComeEveryPeriodAndTheWorkerEndsWhenTheMenuGoes) {
  Running w;
  w.start(20ms);
  // One report comes right after the start, the next two after waits of 20 ms that time out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  // The UI's receiver gone: the worker stops the server and ends.
  w.reports.reset();
  w.thread.join();
  EXPECT_EQ(w.record->taken(), (std::vector<std::string>{"start", "stop"}));
}

TEST(TrayWorker, AClosedRequestQueueEndsTheWorker) {
  Running w;
  w.start();
  EXPECT_EQ(next_report(*w.reports), Report::status(true, ServerState::Running));
  w.requests.reset();
  EXPECT_EQ(next_report(*w.reports), Report::ended());
  w.thread.join();
  // The worker's sender was destroyed when it returned, so after the ended report the channel is
  // empty and closed.
  auto closed = w.reports->try_recv();
  EXPECT_TRUE(std::holds_alternative<Closed>(closed));
}

}  // namespace
}  // namespace tray::desktop
