// The take-over from a .cncrc, compared as the bytes of the configuration
// file it leaves behind; a second start must not touch the file.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/logging/forked_child.hpp"
#include "server/machine/store.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* existing;  // the configuration file before the start; none: no file
  const char* cncrc;     // none: no readable .cncrc
  std::string expected;
};

// The list closes the file, in the order in which the migration records its parts. For the partly
// migrated file, the two missing names are appended to the three present and give the same order.
constexpr const char* kAllMigrated = R"(  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ])";

// The body must end with a comma and a line break, since the "migrated" member follows directly.
// The expected file has no line break after its last brace.
std::string file_with(std::string body) { return "{\n" + body + kAllMigrated + "\n}"; }

using testing_child::read_file;

// Runs each row as a first start in a fresh directory, compares the file byte for byte, then
// starts again on the same file with another .cncrc.
TEST(Migration, CncrcTableGivesExactlyTheseFiles) {
  // An absent connection or surface map is left out of the file, while the settings, the tool and
  // the macros are written even when empty.
  const std::string empty = file_with("  \"machineSettings\": {},\n  \"tool\": {},\n  \"macros\": [],\n");
  // Shows the filled-in values: controllerType and rtscts are not in the input, and maxZ, config
  // and probedWith come out as null.
  const std::string full = file_with(R"(  "machineSettings": {
    "jog": {
      "step": 1
    }
  },
  "connection": {
    "port": "/dev/ttyUSB0",
    "controllerType": "Grbl",
    "baudrate": 250000,
    "rtscts": false
  },
  "surfaceMap": {
    "probedPositions": [
      {
        "x": 0.0,
        "y": 0.0,
        "z": -0.25
      }
    ],
    "probePoints": [],
    "minZ": -0.25,
    "maxZ": null,
    "config": null,
    "probedWith": null
  },
  "tool": {
    "toolChangePolicy": 1
  },
  "macros": [
    {
      "content": "G0 Z5",
      "name": "Up"
    }
  ],
)");
  // The "y" given as text must arrive as the number 0.0, and of the three macros elements only the
  // object may survive.
  const char* full_cncrc = R"({"machineSettings": {"jog": {"step": 1}},
    "connection": {"port": "/dev/ttyUSB0", "baudrate": 250000},
    "autolevel": {"surfaceMap": {"probedPositions": [{"x": 0, "y": "0", "z": -0.25}], "minZ": -0.25}},
    "tool": {"toolChangePolicy": 1}, "macros": [{"name": "Up", "content": "G0 Z5"}, "junk", null]})";
  // A file that already holds values but has not recorded "tool" and "macros".
  const char* partial_file = R"({"machineSettings": {"a": 1}, "tool": {"kept": true},
    "macros": [{"id": "m1", "name": "Mine"}], "migrated": ["machineSettings", "connection", "surfaceMap"]})";
  // In "wrong types" the only probed position lacks a z, so no surface map results. In "partial"
  // the baud rate "fast" gives 115200 and rtscts 1 gives true, while toolProbeX stays the text "3"
  // because the tool object is copied unconverted. In the first incomplete row {"b": 2} is
  // ignored, as machineSettings is already recorded, and the tool 5 is unusable; in the second,
  // the empty macros array does replace the stored list.
  const Case cases[] = {
      {"no file, no .cncrc", nullptr, nullptr, empty},
      {"empty .cncrc", nullptr, "{}", empty},
      {"not an object", nullptr, "[1, 2]", empty},
      {"full", nullptr, full_cncrc, full},
      {"wrong types", nullptr,
       R"({"machineSettings": [1], "connection": {"port": ""}, "autolevel": {"surfaceMap": {"probedPositions": [{"x": 1, "y": 2}]}},
          "tool": "x", "macros": {"a": 1}})",
       empty},
      {"partial", nullptr, R"({"tool": {"toolProbeX": "3"}, "connection": {"port": "simulator", "baudrate": "fast", "rtscts": 1}})",
       file_with(R"(  "machineSettings": {},
  "connection": {
    "port": "simulator",
    "controllerType": "Grbl",
    "baudrate": 115200,
    "rtscts": true
  },
  "tool": {
    "toolProbeX": "3"
  },
  "macros": [],
)")},
      // Only the parts missing from "migrated" are taken, and a part the
      // .cncrc has nothing usable for keeps the file's own value.
      {"incomplete migrated list, .cncrc without them", partial_file, R"({"machineSettings": {"b": 2}, "tool": 5})",
       file_with(R"(  "machineSettings": {
    "a": 1
  },
  "tool": {
    "kept": true
  },
  "macros": [
    {
      "id": "m1",
      "name": "Mine"
    }
  ],
)")},
      {"incomplete migrated list, .cncrc with them", partial_file,
       R"({"tool": {"toolChangeX": 1}, "macros": []})",
       file_with(R"(  "machineSettings": {
    "a": 1
  },
  "tool": {
    "toolChangeX": 1
  },
  "macros": [],
)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(::testing::TempDir()) / "migration-table";
    // The rows share one directory, so a file left by the row before, or by a row that stopped at
    // a failed assertion, would pass for an existing configuration.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / machine::store::kFileName;
    // Binary mode writes the text unchanged. The stream is a temporary, so the file is closed
    // before the store opens it.
    if (c.existing) std::ofstream(file, std::ios::binary) << c.existing;
    // Stays empty for a null pointer, which is a different case from a .cncrc holding {}.
    std::optional<json::Value> cncrc;
    if (c.cncrc) {
      auto parsed = json::parse(c.cncrc);
      ASSERT_TRUE(parsed);
      cncrc = std::move(*parsed);
    }
    auto first = machine::store::ConfigStore::in_directory(dir, cncrc);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(read_file(file), c.expected);
    // The second start finds every part recorded and writes nothing.
    const auto written = fs::last_write_time(file);
    // Set back by an hour, the time reveals a rewrite even if both starts fall within one tick of
    // the file system's clock.
    fs::last_write_time(file, written - std::chrono::hours(1));
    // Offers a tool value that no row expects, so taking the part over a second time would also
    // change the bytes.
    auto second = machine::store::ConfigStore::in_directory(dir, json::Value{{"tool", {{"toolChangeY", 9}}}});
    ASSERT_TRUE(second);
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
    EXPECT_EQ(read_file(file), c.expected);
    fs::remove_all(dir);
  }
}

}  // namespace
