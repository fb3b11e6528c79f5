// The configuration routes: statuses and bodies, what reaches the machine
// service, and the token check and body limit decided from the head.

#include "server/native/http.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/service/input.hpp"
#include "support/private_file.hpp"

namespace native::http {
namespace {

namespace fs = std::filesystem;

// Runs the handlers against real stores in a fresh directory, with the test holding the receiving
// end of the machine service's channel. The macro clock is fixed at 42, which is the mtime
// expected below. The watch folder, upload and job stores keep their defaults.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("native-http");
    auto store = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
    // A fatal assertion, because the lines after it dereference the store.
    ASSERT_TRUE(store);
    auto [tx, rx] = rt::mpsc::unbounded_channel<service::Input>();
    rx_.emplace(std::move(rx));
    stores_ = std::make_shared<Stores>(Stores{machine::settings::MachineSettings(*store),
                                              machine::tool::ToolSettings(*store),
                                              machine::macros::Macros(*store, [] { return std::int64_t{42}; }),
                                              std::make_shared<service::Machine>(std::move(tx))});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Request request(std::string body, std::vector<std::pair<std::string, std::string>> params = {}) {
    Request r;
    r.body = std::move(body);
    r.params = std::move(params);
    return r;
  }
  // Drains the channel without waiting. A second call returns only what arrived since the first,
  // so a test that needs the inputs twice must keep the result.
  std::vector<service::Input> sent() {
    std::vector<service::Input> out;
    while (auto v = rx_->try_recv()) out.push_back(std::move(*v));
    return out;
  }

  fs::path dir_;
  std::shared_ptr<Stores> stores_;
  std::optional<rt::mpsc::Receiver<service::Input>> rx_;
};

void expect(const Response& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, body);
}

// Covers one accepted change, seen in the answer, at the service and in the listing, and then four
// refusals with different causes.
TEST_F(Routes, MachineSettingsAnswerAndReachTheMachineService) {
  expect(machine_settings(*stores_), 200, R"({"settings":{}})");
  expect(put_machine_setting(*stores_, request(R"({"value": {"power": 80}})", {{"key", "laser"}})), 200,
         R"({"key":"laser"})");
  auto inputs = sent();
  ASSERT_EQ(inputs.size(), 1u);
  auto* saved = std::get_if<service::input::MachineSettingSaved>(&inputs[0]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::to_compact(saved->settings), R"({"key":"laser","value":{"power":80}})");
  expect(machine_settings(*stores_), 200, R"({"settings":{"laser":{"power":80}}})");

  // Keys are compared with their case: "Jog" is unknown and gives 404, while "jog" in the next
  // request is known and fails only for its missing value.
  expect(put_machine_setting(*stores_, request(R"({"value": 1})", {{"key", "Jog"}})), 404,
         R"({"msg":"Unknown machine setting: Jog"})");
  expect(put_machine_setting(*stores_, request("not json", {{"key", "jog"}})), 400,
         R"({"msg":"The \"value\" field is required"})");
  expect(put_machine_setting(*stores_, request(json::to_compact(json::Value{{"value", std::string(70000, 'a')}}),
                                               {{"key", "jog"}})),
         413, R"({"msg":"The value of jog is too large"})");
  expect(put_machine_setting(*stores_, request(R"({"value": {"version": 1}})", {{"key", "job"}})), 400,
         R"({"msg":"The job setting needs linkMachineZ, in mm"})");
  // The earlier sent() took the one accepted change, so anything found here would come from a
  // refused request.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Routes, ToolSettings) {
  auto empty = tool_settings(*stores_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.headers.get("Content-Type"));
  // The message names just the unknown keys, in alphabetical order rather than as sent, and the
  // valid toolChangeX beside them does not rescue the request. The later read shows only the value
  // from the second request.
  expect(set_tool_settings(*stores_, request(R"({"zeta": 1, "toolChangeX": 2, "alpha": 3})")), 400,
         R"({"msg":"Invalid keys specified: alpha, zeta"})");
  EXPECT_TRUE(sent().empty());
  expect(set_tool_settings(*stores_, request(R"({"toolChangeX": 2})")), 200, R"({"err":false})");
  ASSERT_EQ(sent().size(), 1u);
  expect(tool_settings(*stores_), 200, R"({"toolChangeX":2})");
}

// A value is kept only as deep as the configuration file can be read back
// with it: whatever was answered 200 is there after a restart.
TEST_F(Routes, SettingsNestedTooDeepToReadBackAreRefused) {
  // nested(2) gives "[[]]", a value whose depth equals the number of levels.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The configuration file wraps a value in kSectionDepth further levels, so a value may use only
  // what remains of the parser's limit.
  const std::size_t deepest = json::max_depth - machine::store::kSectionDepth;
  struct Case {
    std::size_t levels;
    int status;
  };
  // Tries the last depth that fits, the first that does not, and the deepest value that can still
  // arrive. With max_depth - 1 levels, the object around the value brings the request to exactly
  // max_depth. It still parses, so the refusal must come from the store's own check rather than
  // from a body read as {}.
  for (const Case c : {Case{deepest, 200}, Case{deepest + 1, 400}, Case{json::max_depth - 1, 400}}) {
    SCOPED_TRACE(c.levels);
    const std::string value = nested(c.levels);
    auto put = put_machine_setting(*stores_, request(R"({"value": )" + value + "}", {{"key", "laser"}}));
    auto post = set_tool_settings(*stores_, request(R"({"toolChangeX": )" + value + "}"));
    EXPECT_EQ(put.status, c.status) << put.body;
    EXPECT_EQ(post.status, c.status) << post.body;
    if (c.status != 200) {
      EXPECT_EQ(put.body, R"({"msg":"The value of laser is nested too deeply to be kept"})");
      EXPECT_EQ(post.body, R"({"msg":"The value of toolChangeX is nested too deeply to be kept"})");
    }
    // The file as a new start finds it.
    auto again = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
    ASSERT_TRUE(again) << again.error().chain();
    auto locked = again->lock();
    // In all three rounds the file must hold the value of the first one: the refused rounds may
    // neither replace it nor leave the file unreadable.
    EXPECT_EQ(json::to_compact(locked->machine_settings.at("laser")), json::to_compact(*json::parse(nested(deepest))));
    EXPECT_EQ(json::to_compact(locked->tool.at("toolChangeX")), json::to_compact(*json::parse(nested(deepest))));
  }
}

// The folder of the configuration file cannot be synchronised after the new
// file is in place: the change is made and answered as made, so the app does
// not send it again.
TEST_F(Routes, AChangeInPlaceIsAnsweredSavedWhenOnlyTheFolderSyncFails) {
  // The failure stays switched on until it is set back to 0, so both writes meet it. It is cleared
  // before the assertions, so that it does not reach later tests.
  state::testing::fail_folder_sync(EIO);
  auto created = create_macro(*stores_, request(R"({"name": "Park", "content": "G0 Z5"})"));
  auto put = put_machine_setting(*stores_, request(R"({"value": {"power": 80}})", {{"key", "laser"}}));
  state::testing::fail_folder_sync(0);
  expect(created, 200, R"({"err":null})");
  expect(put, 200, R"({"key":"laser"})");
  // Opens the directory afresh, so the check is on what was written to disk and not on what the
  // first store holds in memory.
  auto again = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
  ASSERT_TRUE(again);
  auto locked = again->lock();
  EXPECT_EQ(locked->macros.size(), 1u);
  EXPECT_EQ(json::to_compact(locked->machine_settings), R"({"laser":{"power":80}})");
}

TEST_F(Routes, Macros) {
  expect(list_macros(*stores_), 200, R"({"records":[]})");
  // An array is valid JSON but not an object, so it is treated as {} and the first missing field,
  // the name, is reported.
  expect(create_macro(*stores_, request("[1]")), 400, R"({"msg":"The \"name\" parameter must not be empty"})");
  expect(create_macro(*stores_, request(R"({"name": "Park"})")), 400,
         R"({"msg":"The \"content\" parameter must not be empty"})");
  expect(create_macro(*stores_, request(R"({"name": "Park", "content": "G0 Z5"})")), 200, R"({"err":null})");
  // The id is assigned on creation and the create answer does not contain it, so it is taken from
  // the list.
  const std::string id = stores_->macros.list().at("records")[0].at("id");
  expect(read_macro(*stores_, request("", {{"id", id}})), 200,
         R"({"content":"G0 Z5","id":")" + id + R"(","mtime":42,"name":"Park"})");
  // Unlike creation, an update may leave out the content; a name alone is enough.
  expect(update_macro(*stores_, request(R"({"name": "Up"})", {{"id", id}})), 200, R"({"err":null})");
  expect(update_macro(*stores_, request("{}", {{"id", "x"}})), 404, R"({"msg":"Not found"})");
  expect(delete_macro(*stores_, request("", {{"id", id}})), 200, R"({"err":null})");
  // Deleting is not silently repeatable: the second attempt finds nothing and answers 404, as does
  // reading the removed macro.
  expect(delete_macro(*stores_, request("", {{"id", id}})), 404, R"({"msg":"Not found"})");
  expect(read_macro(*stores_, request("", {{"id", id}})), 404, R"({"msg":"Not found"})");
  EXPECT_TRUE(sent().empty());  // macro routes tell the machine service nothing
}

// Only the head is routed here; no handler runs and no body is read. The check that knows the good
// token belongs to the outer table, and the routes from router() are merged into it.
TEST_F(Routes, TokenAndSizeAreCheckedFromTheHead) {
  auto group = router(stores_);
  ::http::Router table([](const ::http::Headers& h) -> std::optional<::http::Authenticated> {
    if (h.get("Authorization") == std::optional<std::string_view>("Bearer good")) return ::http::Authenticated{};
    return std::nullopt;
  });
  table.merge(group);
  struct Case {
    const char* method;
    const char* path;
    bool token;
    std::optional<std::uint64_t> length;
    int status;  // 0: dispatched to the handler
  };
  // A body one byte over 2 MiB without a token gives 401, so the token is decided before the size.
  // With a token the same length is still dispatched, because routing only hands the limit on.
  // PATCH on a known path gives 405, not 404.
  const Case cases[] = {
      {"GET", "/api/machine/settings", false, {}, 401},
      {"GET", "/api/machine/settings", true, {}, 0},
      {"PUT", "/api/machine/settings/laser", true, 10, 0},
      {"PUT", "/api/macros/abc", true, 2 * 1024 * 1024 + 1, 0},
      {"POST", "/api/macros", false, 2 * 1024 * 1024 + 1, 401},
      {"DELETE", "/api/macros/abc", true, {}, 0},
      {"PATCH", "/api/macros/abc", true, {}, 405},
      {"POST", "/api/tool", true, 5, 0},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = r.target = c.path;
    if (c.token) r.headers.add("Authorization", "Bearer good");
    // An empty length stands for a request that declares none.
    r.content_length = c.length;
    auto outcome = table.route_head(r);
    if (c.status == 0) {
      // The outcome is either a dispatch or a finished answer. The fatal assertion stops a wrong
      // kind before the null pointer is used.
      auto* dispatch = std::get_if<::http::Router::Dispatch>(&outcome);
      ASSERT_TRUE(dispatch) << c.method << " " << c.path;
      // The connection answers 413 from this limit before reading the body.
      EXPECT_EQ(dispatch->body_limit, ::http::kDefaultBodyLimit);
    } else {
      auto* answer = std::get_if<::http::Router::Answer>(&outcome);
      ASSERT_TRUE(answer) << c.method << " " << c.path;
      EXPECT_EQ(answer->response.status, c.status) << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace native::http
