/*
 * Tests the decoding of driver events and status records from JSON text. Two table tests fix the
 * exact failure texts, one for events by name and one for the status readers called directly; the
 * other two check decoded values, defaults and the handling of null and unknown keys. The inputs
 * are parsed by `j` first, so the failures compared here come from the readers and not from JSON
 * syntax.
 */
#include "server/driver/channel/events.hpp"

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/write.hpp"

namespace events_test {

using namespace driver::channel::events;

// Uses EXPECT because gtest's ASSERT macros return without a value and don't fit a function that
// returns one. Bad JSON marks the test as failed, and the test goes on with a null value.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Repeats the event names in the order of the decoder's table, so adding, renaming or reordering
// an event has to be matched here.
constexpr std::string_view kUnlisted =
    "expected one of `port.opened`, `port.closed`, `controller.state`, `controller.settings`, "
    "`controller.capabilities`, `workflow.state`, `sender.status`, `controller.alarm`, `controller.error`, "
    "`job.progress`, `job.paused`, `job.completed`, `job.pieceCompleted`, `job.stopped`, `job.alarm`, "
    "`machine.settings`";

TEST(MachineEvents, RefusalTexts) {
  struct Case {
    const char* name;
    const char* payload;
    // A std::string, unlike the other members, because the last rows join a prefix to `kUnlisted`
    // at run time and the result has to live as long as the table.
    std::string error;
  };
  // The array row for "port.closed" is refused by its type, while the one for "job.progress" gets
  // as far as a length failure, because only that event accepts an array as its payload. The `7`
  // row checks that a "controller.error" payload is reported as Error although it is read as an
  // Alarm.
  const Case cases[] = {
      {"port.opened", R"({"port":"a","controllerType":"b","baudrate":115200.0})",
       "invalid type: floating point `115200.0`, expected u32"},
      {"port.closed", "null", "invalid type: null, expected struct variant MachineEvent::PortClosed"},
      {"port.closed", R"(["a"])", "invalid type: sequence, expected struct variant MachineEvent::PortClosed"},
      {"controller.settings", "{}", "missing field `port`"},
      {"controller.settings", R"({"port":"a","controllerType":"b"})", "missing field `settings`"},
      {"controller.alarm", R"({"port":"a","code":true})", "invalid type: boolean `true`, expected i64"},
      {"controller.alarm", R"({"port":"a","code":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"controller.error", R"({"code":1})", "missing field `port`"},
      {"controller.error", "7", "invalid type: integer `7`, expected struct variant MachineEvent::Error"},
      {"sender.status", R"({"port":"a","status":null})", "invalid type: null, expected struct SenderStatus"},
      {"workflow.state", R"({"port":"a","state":"Idle"})",
       "unknown variant `Idle`, expected one of `idle`, `running`, `paused`"},
      {"job.pieceCompleted", R"({"port":"a","piece":2})", "missing field `pieceCount`"},
      {"job.pieceCompleted", R"({"port":"a","piece":-1,"pieceCount":3})",
       "invalid value: integer `-1`, expected u32"},
      {"job.progress", "true", "invalid type: boolean `true`, expected struct JobProgress"},
      {"job.progress", R"(["a","running"])", "invalid length 4, expected struct JobProgress with 11 elements"},
      {"job.paused", R"({"port":"a"})", "missing field `reason`"},
      {"machine.settings", R"({"key":"k"})", "missing field `value`"},
      {"snapshot", "{}", "unknown variant `snapshot`, " + std::string(kUnlisted)},
      {"Port.Opened", "{}", "unknown variant `Port.Opened`, " + std::string(kUnlisted)},
      {"", "null", "unknown variant ``, " + std::string(kUnlisted)},
  };
  for (const auto& c : cases) {
    auto r = MachineEvent::decode(c.name, j(c.payload));
    // ASSERT ends the test at the first payload wrongly accepted, since `r.error()` below needs a
    // failure to read.
    ASSERT_FALSE(r) << c.name << " " << c.payload;
    EXPECT_EQ(r.error().text(), c.error) << c.name << " " << c.payload;
  }
}

TEST(MachineEvents, DecodesKindsAndFields) {
  auto opened = MachineEvent::decode("port.opened", j(R"({"port":"a","controllerType":"b"})"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name(), "port.opened");
  EXPECT_FALSE(std::get<PortOpened>(opened->kind).baudrate);

  // An unlisted key is ignored, even with a nested value, so a driver may send more than the
  // server reads.
  auto closed = MachineEvent::decode("port.closed", j(R"({"port":"a","extra":{"x":1}})"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<PortClosed>(closed->kind).port, "a");

  // A required field only has to be present: null is a valid value for a member that is itself
  // JSON.
  auto settings = MachineEvent::decode("controller.settings", j(R"({"port":"a","controllerType":"b","settings":null})"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(std::get<ControllerSettings>(settings->kind).settings.is_null());

  auto alarm = MachineEvent::decode("controller.alarm", j(R"({"port":"a"})"));
  ASSERT_TRUE(alarm);
  const auto& a = std::get<Alarm>(alarm->kind);
  EXPECT_FALSE(a.code || a.message || a.type);

  auto error = MachineEvent::decode("controller.error", j(R"({"port":"p","code":-3,"message":"m","type":"t"})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->name(), "controller.error");
  EXPECT_EQ(std::get<Error>(error->kind).code, -3);

  auto status = MachineEvent::decode("sender.status", j(R"({"port":"a","status":{}})"));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<SenderStatusEvent>(status->kind).status, SenderStatus{});

  // All 11 elements are given, in the order of the field table: 5 and 10 at positions 2 and 3 are
  // `received` and `total`, 0.5 at position 6 is `progress`, and the nulls leave optional fields
  // empty.
  auto progress = MachineEvent::decode("job.progress", j(R"(["a","paused",5,10,null,null,0.5,null,null,null,null])"));
  ASSERT_TRUE(progress);
  const auto& p = std::get<JobProgressEvent>(progress->kind).progress;
  EXPECT_EQ(p.port, "a");
  EXPECT_EQ(p.phase, JobPhase::paused);
  EXPECT_EQ(p.received, 5u);
  EXPECT_EQ(p.total, 10u);
  EXPECT_EQ(p.progress, 0.5);

  auto machine = MachineEvent::decode("machine.settings", j(R"({"key":"k","value":[1,2]})"));
  ASSERT_TRUE(machine);
  EXPECT_EQ(json::to_compact(std::get<MachineSettings>(machine->kind).value), "[1,2]");

  // An enumeration may also come as an object whose single key is the name.
  auto workflow = MachineEvent::decode("workflow.state", j(R"({"port":"a","state":{"paused":null}})"));
  ASSERT_TRUE(workflow);
  EXPECT_EQ(std::get<WorkflowState>(workflow->kind).state, Workflow::paused);
}

TEST(MachineStatusRecords, RefusalTexts) {
  struct Case {
    // A plain function pointer lets one table hold all four readers. The lambdas below capture
    // nothing, so they convert to it, and each reduces its reader's own result type to a bool.
    json::Result<bool> (*read)(const json::Value&);
    const char* json;
    const char* error;
  };
  auto progress = [](const json::Value& v) -> json::Result<bool> {
    auto r = read_job_progress(v);
    if (!r) return json::fail(r.error());
    return true;
  };
  auto sender = [](const json::Value& v) -> json::Result<bool> {
    auto r = read_sender_status(v);
    if (!r) return json::fail(r.error());
    return true;
  };
  auto port = [](const json::Value& v) -> json::Result<bool> {
    auto r = read_port_snapshot(v);
    if (!r) return json::fail(r.error());
    return true;
  };
  auto snapshot = [](const json::Value& v) -> json::Result<bool> {
    auto r = read_snapshot(v);
    if (!r) return json::fail(r.error());
    return true;
  };
  constexpr const char* kPort = R"("port":"a","controllerType":"g","open":true)";
  // Named strings, because the table keeps only their `c_str()` pointers, which have to stay valid
  // through the loop.
  const std::string bad_workflow_map = std::string("{") + kPort + R"(,"workflowState":{}})";
  const std::string bad_workflow_int = std::string("{") + kPort + R"(,"workflowState":2})";
  // Keys are read in ascending order, not as written: with `port` 5 and `phase` "stopped" the
  // phase fails first, and only a valid phase lets the port's failure show. 4294967296 is 2^32,
  // one more than a u32 can hold.
  const Case cases[] = {
      {progress, R"({"port":"a"})", "missing field `phase`"},
      {progress, R"({"port":5,"phase":"stopped"})", "unknown variant `stopped`, expected `running` or `paused`"},
      {progress, R"({"port":5,"phase":"running"})", "invalid type: integer `5`, expected a string"},
      {progress, R"({"port":"a","phase":"running","piece":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {progress, R"(["a","running"])", "invalid length 4, expected struct JobProgress with 11 elements"},
      {progress, R"("a")", "invalid type: string \"a\", expected struct JobProgress"},
      {sender, R"({"hold":null})", "invalid type: null, expected a boolean"},
      {sender, R"({"total":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {sender, R"({"total":-1})", "invalid value: integer `-1`, expected u64"},
      {port, bad_workflow_map.c_str(), "invalid value: map, expected map with a single key"},
      {port, bad_workflow_int.c_str(), "invalid type: integer `2`, expected string or map"},
      {port, R"({"port":"a"})", "missing field `controllerType`"},
      {snapshot, R"({"jobActive":false,"machineIdle":true})", "missing field `ports`"},
      {snapshot, R"({"jobActive":false,"machineIdle":true,"ports":{}})", "invalid type: map, expected a sequence"},
      {snapshot, R"(null)", "invalid type: null, expected struct Snapshot"},
  };
  for (const auto& c : cases) {
    auto r = c.read(j(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(MachineStatusRecords, DefaultsAndOptionals) {
  auto p = read_job_progress(j(R"({"port":"a","phase":"running","extra":[1,2]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (JobProgress{.port = "a"}));

  // Null and a missing key give equal snapshots, for the defaulted `controllerState` as well as
  // for the optional `sender`.
  auto with_null = read_port_snapshot(
      j(R"({"port":"a","controllerType":"g","open":true,"workflowState":"idle","controllerState":null,"sender":null})"));
  auto without = read_port_snapshot(j(R"({"port":"a","controllerType":"g","open":true,"workflowState":"idle"})"));
  ASSERT_TRUE(with_null && without);
  EXPECT_EQ(*with_null, *without);
  EXPECT_TRUE(without->controller_state.is_null());
  EXPECT_FALSE(without->sender);
  EXPECT_FALSE(without->ready);

  // An empty object counts as a present sender status, unlike null or a missing key.
  auto with_sender =
      read_port_snapshot(j(R"({"port":"a","controllerType":"g","open":true,"workflowState":"running","sender":{}})"));
  ASSERT_TRUE(with_sender);
  ASSERT_TRUE(with_sender->sender);
  EXPECT_EQ(*with_sender->sender, SenderStatus{});

  // An empty list is enough for the required `ports`.
  auto snap = read_snapshot(j(R"({"jobActive":true,"machineIdle":false,"ports":[],"lastManualActivityAt":null})"));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->job_active);
  EXPECT_TRUE(snap->ports.empty());
  EXPECT_FALSE(snap->last_manual_activity_at);

  // A repeated key in the driver's text keeps its last value once parsed.
  auto repeated = read_sender_status(j(R"({"total":1,"total":2})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->total, 2u);
}

}  // namespace
