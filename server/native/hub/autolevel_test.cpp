// Autolevel through the hub: one probing request per point, only the
// session's own answers recorded, the finished map kept, failures kept out.

#include <filesystem>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/native/hub/hub.hpp"
#include "server/native/hub/test_link.hpp"

namespace {

namespace hub = native::hub;
namespace svc = native::service;
namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
namespace fs = std::filesystem;
using json::Value;

using hub::testing::FakeLink;
using hub::testing::kA;
using hub::testing::kB;
using hub::testing::Sent;

// Each test gets a hub on an empty store directory of its own. Requests to the fake link land in
// sent_, kept maps leave their fingerprint in kept_, the clock stands still, and the machine state
// is whatever the test puts into snapshot_.
class HubAutolevel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("hub-autolevel-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left, so the store opens empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
    ASSERT_TRUE(opened);
    store_.emplace(*opened);
    hub_ = std::make_unique<hub::Hub>(hub::Parts{*store_, [] { return std::int64_t{1'700'000'000'000}; }});
    hub_->keep_surface_maps([this](const job_library::surface_map::SurfaceMap& map) {
      kept_.push_back(map.fingerprint());
      return support::Result<std::string>(map.fingerprint());
    });
    auto s = snapshot_->copy();
    s.state.status.state = "Idle";
    // Work zero lies at machine -560, -380, -60: each mpos equals its wco, hence wpos is 0. A
    // contact at machine Z -70 is therefore -70 - (-60) = -10 in work coordinates.
    s.state.status.mpos = {"-560.000", "-380.000", "-60.000"};
    s.state.status.wpos = {"0.000", "0.000", "0.000"};
    s.state.status.wco = std::vector<std::string>{"-560.000", "-380.000", "-60.000"};
    snapshot_->replace(std::move(s));
    hub_->connect(kA);
    // The order counts: open must come first, because opened closes a link that no opening is
    // waiting for. The 7 handed over below is the connection id that later controller output has
    // to repeat.
    auto to_open = hub_->open(kA, "simulator", Value::object(), nullptr);
    ASSERT_TRUE(to_open);
    hub_->opened("simulator", to_open->options, svc::OpenedConnection{std::make_unique<FakeLink>(sent_), snapshot_, 7});
    (void)hub_->take_emits();
  }
  void TearDown() override {
    hub_.reset();
    fs::remove_all(dir_);
  }

  // The request id and lines of the last probing request sent.
  const cmd::Probe& last_probe() {
    // Needs at least one request, and the last one must hold a Probe: std::get throws on any other
    // command.
    const auto& c = sent_.requests.back()->commands;
    EXPECT_EQ(c.size(), 1u);
    return std::get<cmd::Probe>(c[0]);
  }
  // Plays the controller's answer to a probing request. With an error the report list stays empty;
  // without one it holds a single contact at machine X -560, Y -380 and the given Z.
  void answer(std::optional<std::uint64_t> request, std::optional<std::string> error, double z) {
    std::vector<cc::controller::ProbeReport> reports;
    if (!error) reports.push_back({-560, -380, z, true});
    hub_->controller(7, native::controller::output::Event{cc::controller::event::ProbeReports{error, request, reports}});
  }
  // Drains the whole queue but returns the autolevel events only, so other events since the last
  // call are lost. Payloads are appended in step with the names, with null for an event that has
  // no arguments.
  std::vector<std::string> emitted(std::vector<Value>* payloads = nullptr) {
    std::vector<std::string> out;
    for (auto& e : hub_->take_emits()) {
      if (!e.event.starts_with("autolevel:")) continue;
      out.push_back(e.event);
      if (payloads) payloads->push_back(e.arguments.empty() ? Value() : e.arguments[0]);
    }
    return out;
  }
  std::optional<machine::autolevel::SurfaceMap> stored() { return store_->lock()->surface_map; }

  fs::path dir_;
  std::optional<machine::store::ConfigStore> store_;
  std::unique_ptr<hub::Hub> hub_;
  Sent sent_;
  std::shared_ptr<native::controller::SharedSnapshot> snapshot_ =
      std::make_shared<native::controller::SharedSnapshot>(native::controller::Snapshot{});
  std::vector<std::string> kept_;
};

// Steps of 5 up to X 10 and Y 5 make the columns 0, 5, 10 and the rows 0, 5: six points.
const Value kGrid{{"clearanceZ", 5}, {"startZ", 1},  {"endZ", -15}, {"feedrate", 1000},
                  {"endX", 10},      {"stepX", 5},   {"endY", 5},   {"stepY", 5}};

// Plays a whole session by hand, then lets a second app join and moves the work offset, to see the
// map replayed and marked stale.
TEST_F(HubAutolevel, AThreeByTwoGridProbesSixPointsOneAtATimeAndKeepsTheMap) {
  hub_->command(kA, "simulator", "autolevel:start", {kGrid}, nullptr);
  std::vector<Value> payloads;
  for (int k = 0; k < 6; ++k) {
    // Exactly k + 1 requests at step k: no point is sent ahead of the answer to the one before.
    ASSERT_EQ(sent_.requests.size(), std::size_t(k + 1));
    const auto& probe = last_probe();
    ASSERT_EQ(probe.lines.size(), 7u);
    EXPECT_EQ(probe.lines[0], "(Auto Level: probing point " + std::to_string(k) + ")");
    // The first point is probed at half the feed rate, 500 of the given 1000.
    EXPECT_EQ(probe.lines[5], k == 0 ? "G38.2 Z-15 F500" : "G38.2 Z-15 F1000");
    // An answer to some other request first: it is not the session's.
    answer(*probe.request + 100, std::nullopt, -99);
    answer(probe.request, std::nullopt, -70 - 0.1 * k);
  }
  // The sixth answer completes the grid, so no seventh request follows.
  EXPECT_EQ(sent_.requests.size(), 6u);
  auto events = emitted(&payloads);
  std::vector<std::string> want(6, "autolevel:update");
  want.push_back("autolevel:complete");
  want.push_back("autolevel:map");
  EXPECT_EQ(events, want);
  // Machine Z -70 less the work offset of -60.
  EXPECT_EQ(payloads[0]["probedPos"]["z"], -10.0);
  EXPECT_EQ(payloads[5]["current"], 6u);
  ASSERT_EQ(kept_.size(), 1u);
  EXPECT_EQ(payloads[7]["fingerprint"], kept_[0]);
  EXPECT_EQ(payloads[7]["probedAt"], 1'700'000'000'000u);
  auto map = stored();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->probed_positions.size(), 6u);
  EXPECT_EQ(map->probed_at, 1'700'000'000'000u);

  // A joining app gets the map; the work offset moving marks it stale.
  hub_->connect(kB);
  (void)hub_->open(kB, "simulator", Value::object(), nullptr);
  std::vector<Value> joined;
  EXPECT_EQ(emitted(&joined), std::vector<std::string>{"autolevel:map"});
  auto s = snapshot_->copy();
  // Only Z moves, from -60 to -61. The snapshot is replaced before the event is sent because the
  // hub judges staleness by the snapshot, not by what the event carries.
  s.state.status.wco = std::vector<std::string>{"-560.000", "-380.000", "-61.000"};
  snapshot_->replace(s);
  cc::dialect::ParserState parser;
  parser.modal = s.state.modal;
  hub_->controller(7, native::controller::output::Event{cc::controller::event::MachineChanged{s.state.status, parser}});
  std::vector<Value> stale;
  EXPECT_EQ(emitted(&stale), std::vector<std::string>{"autolevel:map"});
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["stale"], true);
}

// Two points succeed and the third, number 2 counted from 0, ends in an alarm.
TEST_F(HubAutolevel, AProbeErrorMidSessionEndsItFailedAndKeepsNothing) {
  hub_->command(kA, "simulator", "autolevel:start", {kGrid}, nullptr);
  answer(last_probe().request, std::nullopt, -70);
  answer(last_probe().request, std::nullopt, -70);
  ASSERT_EQ(sent_.requests.size(), 3u);
  answer(last_probe().request, "ALARM:4 (Probe fail)", 0);
  std::vector<Value> payloads;
  EXPECT_EQ(emitted(&payloads), (std::vector<std::string>{"autolevel:update", "autolevel:update", "autolevel:error"}));
  EXPECT_EQ(json::to_compact(payloads[2]), R"x({"message":"Autolevel probing failed at point 2: ALARM:4 (Probe fail)"})x");
  // Still three: the alarm leads neither to a retry nor to another point.
  EXPECT_EQ(sent_.requests.size(), 3u);
  EXPECT_TRUE(kept_.empty());
  EXPECT_FALSE(stored());
  // A late answer of the failed session changes nothing.
  answer(last_probe().request, std::nullopt, -70);
  EXPECT_TRUE(emitted().empty());
  std::vector<std::string> replies;
  hub_->command(kA, "simulator", "autolevel:getProbeState", {},
                [&replies](std::vector<Value> v) { replies.push_back(json::to_compact(Value(v))); });
  ASSERT_EQ(replies.size(), 1u);
  // The leading null is the ack's error slot; the null config shows that the failed session was
  // cleared.
  EXPECT_TRUE(replies[0].starts_with(R"([null,{"state":{"config":null,)")) << replies[0];
}

// The first start lacks startZ and fails before anything is sent; the second is valid and is
// stopped by the app while its first point is out.
TEST_F(HubAutolevel, BadParametersAndStopAnswerWithoutProbing) {
  hub_->command(kA, "simulator", "autolevel:start", {Value{{"clearanceZ", 5}}}, nullptr);
  std::vector<Value> payloads;
  EXPECT_EQ(emitted(&payloads), std::vector<std::string>{"autolevel:error"});
  EXPECT_EQ(payloads[0]["message"], "Autolevel needs a number for startZ.");
  EXPECT_TRUE(sent_.requests.empty());

  hub_->command(kA, "simulator", "autolevel:start", {kGrid}, nullptr);
  ASSERT_EQ(sent_.requests.size(), 1u);
  // Copied now, because after the stop the last request is a Reset and last_probe would throw.
  const auto first = last_probe().request;
  hub_->command(kA, "simulator", "autolevel:stop", {}, nullptr);
  ASSERT_EQ(sent_.requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cmd::Reset>(sent_.requests[1]->commands[0]));
  // The reset ends the probing request; nothing more is probed.
  answer(first, "Stopped.", 0);
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(sent_.requests.size(), 2u);
}

}  // namespace
