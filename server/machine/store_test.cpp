/*
 * Checks the configuration file through real files in a folder made fresh for each test. Most of
 * the work follows one path: put text in place, open a store as a server start does, then check
 * the loaded values, the exact bytes left on disk, or the error. Where no file is needed, parse
 * and serialise are called directly.
 */
#include "server/machine/store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "server/logging/forked_child.hpp"

namespace {

namespace fs = std::filesystem;
using machine::store::ConfigStore;
using machine::store::MachineConfig;

// The five parts are listed although there was nothing to take: each counts as dealt with. The
// text ends at the brace, without a line feed.
constexpr const char* kFirstStart = R"({
  "machineSettings": {},
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})";

class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("config-store");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "vantrel-config.json"; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const {
    std::ofstream out(file(), std::ios::binary);
    out << text;
  }
  support::Result<ConfigStore> open(std::optional<json::Value> cncrc = std::nullopt) const {
    return ConfigStore::in_directory(dir_, cncrc);
  }

  fs::path dir_;
};

TEST_F(ConfigFolder, FirstStartWritesTheEmptyFileOwnerOnlyAndTheSecondWritesNothing) {
  ASSERT_TRUE(open());
  EXPECT_EQ(read(), kFirstStart);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second start finds nothing new: the file is not replaced.
  const auto inode = st.st_ino;
  const auto before = fs::last_write_time(file());
  // An empty .cncrc this time. All parts are already listed in the file, so there is nothing to
  // change and nothing to save.
  ASSERT_TRUE(open(json::Value::object()));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Replacing the file would show as a new inode, writing into it as a new time, so both are
  // checked.
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(ConfigFolder, AnUnreadableFileFailsTheStartAndIsLeftAlone) {
  // Each pair is a file's text and a piece of the error it must give. The empty and the blank text
  // matter because the file exists: it must fail and not count as a missing one.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"tool\": {}, \"tool\": {}}", "duplicate field `tool`"},
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"{} []", "trailing characters"},
      {"{\"tool\": null}", "invalid type: null"},
      {"{\"machineSettings\": []}", "invalid type"},
      {"{\"connection\": {\"port\": \"/dev/x\", \"baudrate\": 1}}", "missing field `controllerType`"},
      {"{\"connection\": {\"baudrate\": 1}}", "missing field `port`"},
      {"{\"connection\": {\"port\": \"p\", \"controllerType\": \"Grbl\", \"baudrate\": -1}}", "invalid value"},
      {"{\"connection\": {\"port\": \"p\", \"controllerType\": \"Grbl\", \"baudrate\": 1, \"port\": \"q\"}}",
       "duplicate field `port`"},
      {"{\"surfaceMap\": {\"probedPositions\": [{\"x\": 1, \"y\": 2}]}}", "missing field `z`"},
      {"{\"networkMachines\": [1]}", "invalid type"},
      {"{\"macros\": null}", "invalid type"},
      {"[]", "invalid type"},
  };
  for (const auto& [text, reason] : cases) {
    write(text);
    auto store = open();
    ASSERT_FALSE(store) << text;
    EXPECT_NE(store.error().chain().find(reason), std::string::npos) << text << " -> " << store.error().chain();
    // The error has to come before the save, or the start would overwrite what the user could
    // still repair.
    EXPECT_EQ(read(), text) << "the file was rewritten";
  }
}

// A file that cannot be read says so, with its path, and the start stops
// without touching it.
TEST_F(ConfigFolder, AFileThatCannotBeReadFailsWithItsOwnError) {
  // A directory in the file's place is there but cannot be read as a file, which gives EISDIR. The
  // folder inside it shows afterwards that nothing was removed.
  fs::create_directories(file() / "inside");
  auto store = open();
  ASSERT_FALSE(store);
  const std::string chain = store.error().chain();
  EXPECT_EQ(chain, "cannot read " + file().string() + ": " + support::Error::from_errno(EISDIR).message());
  EXPECT_EQ(chain.find("EOF"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(ConfigFolder, ReadsWhatItKnowsAndCarriesTheRestThrough) {
  write(R"({"note": {"b": 1, "a": [true]}, "aaa": 5,
  "connection": {"port": "/dev/ttyUSB0", "controllerType": "Grbl", "baudrate": 250000, "pin": null, "extra": 1},
  "surfaceMap": {"minZ": -3.0, "probedAt": 1700000000123, "junk": 2,
                 "probedWith": {"wcs": "G55", "wco": {"x": 1.5, "y": -2, "z": 0}}},
  "machineSettings": {"z": 1, "a": {"k": 1, "k": 2}},
  "migrated": ["machineSettings", "connection", "surfaceMap", "tool", "macros"]})");
  auto store = open();
  ASSERT_TRUE(store) << store.error().chain();
  auto locked = store->lock();
  ASSERT_TRUE(locked->connection);
  EXPECT_FALSE(locked->connection->options.rtscts);
  EXPECT_FALSE(locked->connection->options.pin);
  ASSERT_TRUE(locked->surface_map);
  EXPECT_EQ(locked->surface_map->min_z, -3.0);
  EXPECT_EQ(locked->surface_map->probed_at, 1700000000123u);
  EXPECT_TRUE(locked->surface_map->probed_positions.empty());
  ASSERT_TRUE(locked.save());
  // The nested "extra" and "junk" are gone, while the unknown top-level keys come last in byte
  // order, "aaa" before "note". The repeated k kept its last value, 2; the null pin was left out;
  // and -2 comes back as -2.0, since coordinates are written as floats.
  EXPECT_EQ(read(), R"({
  "machineSettings": {
    "a": {
      "k": 2
    },
    "z": 1
  },
  "connection": {
    "port": "/dev/ttyUSB0",
    "controllerType": "Grbl",
    "baudrate": 250000,
    "rtscts": false
  },
  "surfaceMap": {
    "probedPositions": [],
    "probePoints": [],
    "minZ": -3.0,
    "maxZ": null,
    "config": null,
    "probedWith": {
      "wcs": "G55",
      "wco": {
        "x": 1.5,
        "y": -2.0,
        "z": 0.0
      }
    },
    "probedAt": 1700000000123
  },
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ],
  "aaa": 5,
  "note": {
    "a": [
      true
    ],
    "b": 1
  }
})");
  // And what was written reads back to the same configuration.
  auto again = machine::store::parse(read());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, locked.config());
}

TEST_F(ConfigFolder, NullConnectionAndMapLoadAsNoneAndAnEmptyMapIsWrittenInFull) {
  auto none = machine::store::parse(R"({"connection": null, "surfaceMap": null})");
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(none->connection);
  EXPECT_FALSE(none->surface_map);

  // Parsing alone does no take-over, and an empty map is still a map, unlike the null above.
  auto empty = machine::store::parse(R"({"surfaceMap": {}, "networkMachines": ["tcp://a:1"]})");
  ASSERT_TRUE(empty) << empty.error().chain();
  const std::string text = machine::store::serialise(*empty);
  // The piece runs across the section borders, so it also fixes their order and the absence of
  // probedAt.
  EXPECT_NE(text.find("\"networkMachines\": [\n    \"tcp://a:1\"\n  ],\n  \"surfaceMap\": {\n    \"probedPositions\": [],"
                      "\n    \"probePoints\": [],\n    \"minZ\": null,\n    \"maxZ\": null,\n    \"config\": null,"
                      "\n    \"probedWith\": null\n  },"),
            std::string::npos)
      << text;
}

TEST_F(ConfigFolder, TheCncrcIsTakenOverOncePerPart) {
  // Holds numbers as text, a point without z and a macro that is not an object. Unlike the strict
  // file reader, the take-over converts or drops such things and goes on.
  const auto cncrc = json::parse(R"({
    "machineSettings": {"units": "mm"},
    "connection": {"port": "/dev/ttyACM0", "baudrate": "250000"},
    "autolevel": {"surfaceMap": {"probedPositions": [{"x": 1, "y": "2", "z": 0.5}, {"x": 1, "y": 2}],
                                 "probedWith": {"wco": {"x": "1.5"}}, "minZ": "1", "config": {"d": 1}}},
    "tool": {"mode": "pause"},
    "macros": [{"name": "a"}, "text", {"name": "b"}]
  })");
  ASSERT_TRUE(cncrc);
  ASSERT_TRUE(open(*cncrc));
  auto parsed = machine::store::parse(read());
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(parsed->machine_settings, json::Value({{"units", "mm"}}));
  ASSERT_TRUE(parsed->connection);
  EXPECT_EQ(parsed->connection->port, "/dev/ttyACM0");
  // Not given above, so a default is filled in, as is G54 below.
  EXPECT_EQ(parsed->connection->options.controller_type, "Grbl");
  EXPECT_EQ(parsed->connection->options.baudrate, 250000u);
  ASSERT_TRUE(parsed->surface_map);
  // Of the two points, the one without z is dropped; the text "2" for y is accepted in the other.
  EXPECT_EQ(parsed->surface_map->probed_positions.size(), 1u);
  ASSERT_TRUE(parsed->surface_map->probed_with);
  EXPECT_EQ(parsed->surface_map->probed_with->wcs, "G54");
  // x came as the text "1.5"; y and z were not given and are 0.
  EXPECT_EQ(parsed->surface_map->probed_with->wco, (machine::autolevel::Point3{1.5, 0, 0}));
  EXPECT_FALSE(parsed->surface_map->min_z);  // text is not taken for a number here
  EXPECT_EQ(parsed->macros.size(), 2u);
  EXPECT_EQ(parsed->migrated,
            (std::vector<std::string>{"machineSettings", "connection", "surfaceMap", "tool", "macros"}));

  // Only the part still missing from "migrated" is taken again.
  auto config = *parsed;
  config.migrated = {"machineSettings", "connection", "surfaceMap", "macros"};
  config.tool = {{"old", true}};
  // True although nothing was taken: adding "tool" to the list is itself a change to save.
  EXPECT_TRUE(config.migrate_from_cncrc(json::Value::object()));
  // A .cncrc with nothing for the part leaves the file's value in place.
  EXPECT_EQ(config.tool, json::Value({{"old", true}}));
  EXPECT_EQ(config.migrated.back(), "tool");
  EXPECT_TRUE(config.connection);  // left alone
  // With all parts listed, even a full .cncrc changes nothing.
  EXPECT_FALSE(config.migrate_from_cncrc(*cncrc));
}

}  // namespace
