// Machine settings, tool-change settings and macros against one configuration
// store: what is refused, what is stored, and that a failed save leaves the
// store as it was, in memory and on disk.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/js.hpp"
#include "server/logging/forked_child.hpp"
#include "server/machine/macros.hpp"
#include "server/machine/settings.hpp"
#include "server/machine/store.hpp"
#include "server/machine/tool.hpp"

namespace {

namespace fs = std::filesystem;
using machine::macros::Macros;
using machine::settings::MachineSettings;
using machine::store::ConfigStore;
using machine::store::MachineConfig;
using machine::tool::ToolSettings;

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

// Gives each test its own directory with one configuration. The classes under test take their
// ConfigStore by value, yet copies share one configuration: the macro tests change it through
// Macros and inspect it through store(). After break_saves(), store() returns the broken store
// instead.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("machine-settings");
    reopen();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the configuration from disk again, as a restart would. Objects built earlier keep the
  // old store, so a test has to build new ones from store() afterwards.
  void reopen() {
    auto opened = ConfigStore::in_directory(dir_, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().chain();
    store_.emplace(std::move(*opened));
  }
  // Every later save fails, even for root: the file's folder is a regular file.
  void break_saves() {
    std::ofstream(dir_ / "blocker") << "x";
    // The broken store starts with the same contents but is separate from the working one. Objects
    // built before this call stay on the working store.
    auto copy = store_->lock().config();
    broken_.emplace(std::move(copy), dir_ / "blocker" / "vantrel-config.json");
  }
  const ConfigStore& store() const { return broken_ ? *broken_ : *store_; }
  // Reads the file in the test directory even after break_saves(), so a test can show that its
  // bytes did not change.
  std::string file() const {
    std::ifstream in(dir_ / "vantrel-config.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::optional<ConfigStore> store_;
  std::optional<ConfigStore> broken_;
  // Milliseconds, served as the clock for Macros. A test that increments it on each reading can
  // tell from an mtime how often the clock was read.
  std::int64_t now_ = 1700000000000;
};

TEST_F(Stores, MachineSettingRefusalsInOrderOfTheChecks) {
  MachineSettings settings(store());
  // The two subtracted bytes are the quotes that compact JSON puts around the string.
  const std::string big(65536 - 2, 'a');   // compact JSON text of 65536 bytes
  const std::string over(65537 - 2, 'a');
  struct Case {
    const char* key;
    json::Value body;
    const char* sentence;  // empty: accepted
  };
  // The job bodies break one rule after another, each passing the checks before it, so the
  // sentence shows which check came first. "Jog" has a valid body and differs from a known key
  // only in case.
  const Case cases[] = {
      {"Jog", J(R"({"value": 1})"), "Unknown machine setting: Jog"},
      {"laser", J("{}"), "The \"value\" field is required"},
      {"laser", J("[1]"), "The \"value\" field is required"},
      {"laser", J(R"({"value": null})"), ""},
      {"wcsLabels", json::Value{{"value", over}}, "The value of wcsLabels is too large"},
      {"wcsLabels", json::Value{{"value", big}}, ""},
      {"job", J(R"({"value": {"linkMachineZ": -5}})"), "The job setting has no version"},
      {"job", J(R"({"value": {"version": -1, "linkMachineZ": -5}})"), "The job setting has no version"},
      {"job", J(R"({"value": {"version": 1, "linkMachineZ": "x"}})"), "The job setting needs linkMachineZ, in mm"},
      {"job", J(R"({"value": {"version": 1, "linkMachineZ": -5, "spindleDwellSeconds": 61}})"),
       "The spindle dwell goes from 0 to 60 seconds"},
      {"job", J(R"({"value": {"version": 1, "linkMachineZ": -5}})"), ""},
  };
  // The cases share one store, so accepted values pile up and can be looked for after the restart
  // below.
  for (const auto& c : cases) {
    auto r = settings.update(c.key, c.body);
    if (*c.sentence) {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().sentence(), c.sentence);
      EXPECT_EQ(json::to_compact(r.error().body()), json::to_compact(json::Value{{"msg", c.sentence}}));
    } else {
      ASSERT_TRUE(r) << c.key << " " << r.error().sentence();
      EXPECT_EQ(r->first, c.key);
      EXPECT_EQ(settings.get(c.key), c.body.at("value"));
    }
  }
  EXPECT_FALSE(settings.get("Jog"));
  auto job = settings.job();
  ASSERT_TRUE(job);
  // The last accepted body has no dwell, which reads as 0.
  EXPECT_EQ(*job, (machine::settings::JobSettings{-5, 0}));
  // What was accepted is in the file after a restart.
  reopen();
  MachineSettings again(store());
  // A stored null is kept as a value of its own and survives the file.
  EXPECT_EQ(again.fetch().at("settings").at("laser"), nullptr);
  EXPECT_EQ(again.fetch().at("settings").at("wcsLabels"), big);
}

TEST_F(Stores, TouchPlateHeight) {
  MachineSettings settings(store());
  // The three entries cover an id that is not a string, a thickness given as text, and a plate
  // without a thickness.
  ASSERT_TRUE(settings.update(
      "probe", J(R"({"value": {"tools": [{"id": 7}, {"id": "plate-a", "thickness": "12.5"}, {"id": "b"}]}})")));
  // Both ids are lower-cased before they are compared, and the text "12.5" is read as a number.
  // The thickness wins over the height of 3.
  EXPECT_EQ(settings.touch_plate_height(J(R"({"touchPlateId": "Plate-A", "touchPlateHeight": 3})")), 12.5);
  // "none" has no special meaning: it is an id that no entry has, so the height "15" is used.
  EXPECT_EQ(settings.touch_plate_height(J(R"({"touchPlateId": "none", "touchPlateHeight": "15"})")), 15);
  // A matching plate without a usable thickness falls back to the height.
  EXPECT_EQ(settings.touch_plate_height(J(R"({"touchPlateId": "b", "touchPlateHeight": 2})")), 2);
  // An id of 0 names no plate and "x" is not a number, which leaves 0.
  EXPECT_EQ(settings.touch_plate_height(J(R"({"touchPlateId": 0, "touchPlateHeight": "x"})")), 0);
  EXPECT_EQ(settings.touch_plate_height(J("[]")), 0);
}

TEST_F(Stores, ToolSettingsMergeAndRefuseUnknownKeysSorted) {
  ToolSettings tool(store());
  EXPECT_FALSE(tool.get());
  ASSERT_TRUE(tool.set(J("{}")));
  ASSERT_TRUE(tool.set(J("7")));
  // Neither an empty object nor a value that is not an object creates stored settings, though both
  // calls succeed.
  EXPECT_FALSE(tool.get());
  ASSERT_TRUE(tool.set(J(R"({"toolProbeFeedrate": 50, "toolChangePolicy": 1})")));
  ASSERT_TRUE(tool.set(J(R"({"toolProbeDistance": 20})")));
  // One unknown key refuses the whole call, so the known toolChangePolicy keeps its 1 instead of
  // becoming 2.
  auto r = tool.set(J(R"({"toolChangePolicy": 2, "toolchangex": 1, "Foo": 1, "foo": 2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, machine::tool::Refusal::Kind::invalid_keys);
  // Sorted by character code, which puts upper case before lower case. Keys are matched by case,
  // so "toolchangex" is listed as written.
  EXPECT_EQ(r.error().text, "Invalid keys specified: Foo, foo, toolchangex");
  EXPECT_EQ(json::to_compact(*tool.get()),
            R"({"toolChangePolicy":1,"toolProbeDistance":20,"toolProbeFeedrate":50})");
}

TEST_F(Stores, MacroLifecycle) {
  // Returns the current value and then adds one, so each reading of the clock gives a different
  // mtime.
  Macros macros(store(), [this] { return now_++; });
  EXPECT_EQ(json::to_compact(macros.list()), R"({"records":[]})");
  struct Refused {
    const char* body;
    machine::macros::Refusal::Kind kind;
  };
  // The first body lacks both name and content and is refused for the name, which is therefore
  // checked first.
  for (const auto& c : {Refused{R"({"name": "", "content": ""})", machine::macros::Refusal::Kind::name_missing},
                        Refused{R"({"name": 5, "content": "G0"})", machine::macros::Refusal::Kind::name_missing},
                        Refused{R"([])", machine::macros::Refusal::Kind::name_missing},
                        Refused{R"({"name": "Park"})", machine::macros::Refusal::Kind::content_missing}}) {
    auto r = macros.create(J(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
  }
  ASSERT_TRUE(macros.create(J(R"({"name": "Park", "content": "G53 G0 Z-1", "color": "red"})")));
  // Only an empty name is refused; a single space passes.
  ASSERT_TRUE(macros.create(J(R"({"name": " ", "content": "M5"})")));
  auto list = macros.list().at("records");
  ASSERT_EQ(list.size(), 2u);
  const auto& park = list[0];
  const std::string id = park.at("id");
  EXPECT_EQ(id.size(), 36u);
  // The ids have the form of a random UUID: 36 characters with the version digit 4 at index 14.
  EXPECT_EQ(id[14], '4');
  // The extra "color" key is not listed. The mtime is still the first clock value, so the four
  // refused calls above did not read the clock.
  EXPECT_EQ(json::to_compact(park), R"({"content":"G53 G0 Z-1","id":")" + id + R"(","mtime":1700000000000,"name":"Park"})");

  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Ids are compared by case, so the upper-case form of a valid id is not found by read or update.
  for (auto r : {macros.read(upper).error(), macros.update(upper, J("{}")).error(), macros.remove("nope").error()}) {
    EXPECT_EQ(r.kind, machine::macros::Refusal::Kind::not_found);
    EXPECT_EQ(json::to_compact(r.body()), R"({"msg":"Not found"})");
  }

  ASSERT_TRUE(macros.update(id, J(R"({"content": "M3 S1000"})")));
  EXPECT_EQ(macros.read(id)->at("name"), "Park");
  EXPECT_EQ(macros.read(id)->at("content"), "M3 S1000");
  // The two creations took the values ending in 0 and 1, so this update got 2; the calls that
  // found nothing took none.
  EXPECT_EQ(macros.read(id)->at("mtime"), 1700000000002);
  // A null name leaves the old one in place, while a number is taken as its text: 12 becomes "12"
  // below.
  ASSERT_TRUE(macros.update(id, J(R"({"name": null})")));
  EXPECT_EQ(macros.read(id)->at("name"), "Park");
  ASSERT_TRUE(macros.update(id, J(R"({"name": 12})")));
  EXPECT_EQ(macros.find(id), (std::pair<std::string, std::string>{"12", "M3 S1000"}));
  ASSERT_TRUE(macros.remove(id));
  EXPECT_EQ(macros.list().at("records").size(), 1u);
  EXPECT_FALSE(macros.find(id));
}

TEST_F(Stores, MacrosWithoutIdsGetThemOnceAndKeepTheirOtherKeys) {
  {
    // Written straight into the store to get shapes that create() does not produce: a missing id,
    // an empty one, a null element and two equal ids. The braces end the lock before Macros works
    // on the same store.
    auto locked = store().lock();
    locked->macros = {J(R"({"name": "A", "content": "G0", "description": "kept"})"), J(R"({"id": "", "name": "B"})"),
                      J("null"), J(R"({"id": "same", "name": "first"})"), J(R"({"id": "same", "name": "second"})")};
    ASSERT_TRUE(locked.save());
  }
  Macros macros(store(), [this] { return now_; });
  auto first = macros.list().at("records");
  const std::string saved = file();
  EXPECT_EQ(macros.list().at("records"), first);
  EXPECT_EQ(file(), saved);  // the ids are given once
  ASSERT_EQ(first.size(), 5u);
  // The list leaves out "description", but the stored macro keeps it, as the search in the file
  // shows further down.
  EXPECT_EQ(json::to_compact(first[0]), R"({"content":"G0","id":")" + first[0].at("id").get<std::string>() +
                                            R"(","name":"A"})");
  EXPECT_EQ(first[2].size(), 1u);  // the null element: only an id
  EXPECT_NE(first[1].at("id"), "");
  EXPECT_EQ(macros.read("same")->at("name"), "first");
  ASSERT_TRUE(macros.update("same", J(R"({"content": "M5"})")));
  {
    auto locked = store().lock();
    EXPECT_EQ(locked->macros[3].at("content"), "M5");  // the first of two equal ids
    EXPECT_FALSE(locked->macros[4].contains("content"));
  }
  const std::string a = first[0].at("id");
  // Even an update without fields must not drop keys that Macros does not list.
  ASSERT_TRUE(macros.update(a, J("{}")));
  EXPECT_NE(file().find("\"description\": \"kept\""), std::string::npos);
  // Read and update take the first of two equal ids, but remove deletes both: five macros become
  // three.
  ASSERT_TRUE(macros.remove("same"));
  EXPECT_EQ(macros.list().at("records").size(), 3u);
}

TEST_F(Stores, AFailedSaveLeavesEverythingAsItWas) {
  MachineSettings settings(store());
  ToolSettings tool(store());
  Macros macros(store(), [this] { return now_; });
  ASSERT_TRUE(settings.update("laser", J(R"({"value": 1})")));
  ASSERT_TRUE(tool.set(J(R"({"toolProbeFeedrate": 50})")));
  ASSERT_TRUE(macros.create(J(R"({"name": "A", "content": "G0"})")));
  const std::string id = macros.list().at("records")[0].at("id");
  const std::string on_disk = file();

  break_saves();
  // These have to be built after break_saves(), because the objects above still hold the working
  // store.
  MachineSettings bad_settings(store());
  ToolSettings bad_tool(store());
  // The clock is 5 ahead, so an mtime left behind by a failed update would show up in the
  // comparison at the end.
  Macros bad_macros(store(), [this] { return now_ + 5; });
  const auto before = store().lock().config();

  // "laser" already has a value, which the undo must put back. "jog" below has none, so there the
  // undo must remove the key again.
  auto s = bad_settings.update("laser", J(R"({"value": 2})"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().sentence().starts_with("Cannot save the machine settings: ")) << s.error().sentence();
  EXPECT_FALSE(bad_settings.update("jog", J(R"({"value": 2})")));
  // Changes one existing key and adds a new one, so a partial undo would be noticed.
  auto t = bad_tool.set(J(R"({"toolProbeFeedrate": 60, "toolProbeX": 1})"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, machine::tool::Refusal::Kind::not_saved);
  // All three calls have run before the first result is checked, each against the same broken
  // store.
  for (auto r : {bad_macros.create(J(R"({"name": "B", "content": "G1"})")),
                 bad_macros.update(id, J(R"({"name": "C"})")), bad_macros.remove(id)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sentence().starts_with("Cannot save the macros: ")) << r.error().sentence();
  }
  // Compares the whole configuration in memory, so a trace left by any of the failed calls would
  // be found.
  EXPECT_EQ(store().lock().config(), before);
  EXPECT_EQ(file(), on_disk);
}

}  // namespace
