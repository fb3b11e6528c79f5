/*
 * Runs the reading, writing and migration of the state file against real files in scratch folders.
 * A test puts text at the path or leaves the path empty, calls `load_or_migrate`, and then looks
 * at the returned record, at the bytes on disk, or at both, because a correct record in memory
 * does not show what was saved. Reading is strict and refuses a whole file for one fault, while
 * migration is lenient and skips the keys that do not fit. Each test uses a folder name of its
 * own, so no test sees another's file.
 */
#include "server/pairing/state_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "json/text.hpp"
#include "server/logging/forked_child.hpp"
#include "json/value.hpp"

namespace pairing_state_file_test {

namespace fs = std::filesystem;

using testing_child::read_file;

// The loops below ask for the same name in every round and count on a folder without the file of
// the round before. If it were still there, the second migration case would load the first case's
// record and ignore its own configuration.
fs::path scratch(const std::string& name) { return testing_child::fresh_dir("state-file-" + name); }

// Binary mode keeps the bytes exactly as given, which the byte-for-byte comparisons need. The
// stream is flushed and closed on return, so a load right after the call sees the whole text.
void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(StateFile, FreshFileHasTheLayoutAndOwnerOnlyMode) {
  // The test makes neither `nested` nor `folder`; the first save has to create the missing
  // parents.
  const auto dir = scratch("fresh") / "nested" / "folder";
  state::StateFile file(dir / "vantrel-core.json");
  auto core = file.load_or_migrate(nullptr);
  ASSERT_TRUE(core) << core.error().chain();
  EXPECT_TRUE(std::regex_match(core->secret, std::regex("[0-9a-f]{64}")));
  // The fixed 4 is the UUID version, and [89ab] allows just the digits whose top two bits are 10,
  // the variant that goes with it.
  EXPECT_TRUE(std::regex_match(core->server_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // An absent request is written as null, but an absent window length leaves its key out
  // altogether.
  const std::string expected = "{\n  \"secret\": \"" + core->secret + "\",\n  \"server_id\": \"" + core->server_id +
                               "\",\n  \"paired_devices\": [],\n  \"pending_pairing_request\": null\n}";
  EXPECT_EQ(read_file(file.path()), expected);
  struct stat st{};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mode word also holds the file type, so the mask keeps the nine permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading again gives the same record and writes nothing.
  auto again = file.load_or_migrate(nullptr);
  ASSERT_TRUE(again);
  // The secret is random, so equality shows that the second call read the file and did not make
  // another identity.
  EXPECT_EQ(*again, *core);
}

TEST(StateFile, RoundTripKeepsExtraKeysSortedAndDropsUnknownOnes) {
  const auto dir = scratch("roundtrip");
  state::StateFile file(dir / "vantrel-core.json");
  // The keys stand out of order on purpose. Unknown keys are treated by place: `zzz` at the top
  // and `other` in the request are dropped, while `mystery` in a device is kept in `extra`. The
  // window length is 2^64 - 1, the largest value the field holds; a detour through a double would
  // round it.
  put(file.path(), R"({"server_id":"S","secret":"K","zzz":1,
    "paired_devices":[{"push":{"token":"ab","b":1,"a":2},"device_id":"D","device_name":"Ph\u00f6ne \"1\"",
      "issued_at":"2024-01-01T00:00:00.000Z","fingerprint":"F","activity":{"start":null},"mystery":[1.5,true]}],
    "pending_pairing_request":{"request_id":"R","fingerprint":"F2","device_name":"N","client_uuid":"U",
      "created_at":"c","expires_at":"e","status":"expired","other":0},
    "pairing_window_seconds":18446744073709551615})");
  auto core = file.load_or_migrate(nullptr);
  ASSERT_TRUE(core) << core.error().chain();
  ASSERT_EQ(core->paired_devices.size(), 1u);
  EXPECT_EQ(core->paired_devices[0].device_name, "Ph\xc3\xb6ne \"1\"");
  ASSERT_TRUE(core->pending_pairing_request);
  EXPECT_EQ(core->pending_pairing_request->status, state::PendingStatus::expired);
  // The input has no `issued_token` key at all; the save below writes it as null.
  EXPECT_FALSE(core->pending_pairing_request->issued_token);
  EXPECT_EQ(core->pairing_window_seconds, 18446744073709551615ull);
  ASSERT_TRUE(file.save(*core));
  // A device's four fixed keys come first, then the extras in byte order: activity, mystery, push.
  // Nested objects are sorted as well, so b, a and token inside `push` come out as a, b, token.
  // The escaped ö is written as plain UTF-8.
  EXPECT_EQ(read_file(file.path()), R"({
  "secret": "K",
  "server_id": "S",
  "paired_devices": [
    {
      "device_id": "D",
      "device_name": "Phöne \"1\"",
      "issued_at": "2024-01-01T00:00:00.000Z",
      "fingerprint": "F",
      "activity": {
        "start": null
      },
      "mystery": [
        1.5,
        true
      ],
      "push": {
        "a": 2,
        "b": 1,
        "token": "ab"
      }
    }
  ],
  "pending_pairing_request": {
    "request_id": "R",
    "fingerprint": "F2",
    "device_name": "N",
    "client_uuid": "U",
    "created_at": "c",
    "expires_at": "e",
    "status": "expired",
    "issued_token": null
  },
  "pairing_window_seconds": 18446744073709551615
})");
}

TEST(StateFile, OptionalKeysMayBeAbsentOrNull) {
  const auto dir = scratch("optional");
  state::StateFile file(dir / "vantrel-core.json");
  // White space around the object is accepted. `paired_devices` is left out here because null is
  // refused for it, unlike for the other two optional keys.
  put(file.path(), R"( {"secret":"K","server_id":"S","pending_pairing_request":null,"pairing_window_seconds":null} )");
  auto core = file.load_or_migrate(nullptr);
  ASSERT_TRUE(core) << core.error().chain();
  EXPECT_TRUE(core->paired_devices.empty());
  EXPECT_FALSE(core->pairing_window_seconds);
  ASSERT_TRUE(file.save(*core));
  EXPECT_EQ(read_file(file.path()),
            "{\n  \"secret\": \"K\",\n  \"server_id\": \"S\",\n  \"paired_devices\": [],\n  \"pending_pairing_request\": null\n}");
}

// Every refused file stays byte for byte as it was.
TEST(StateFile, RefusedFilesAreLeftAlone) {
  struct Case {
    const char* text;
    const char* message;  // a part of the error text
  };
  // When both required keys are missing, the error names `secret`. A repeated key is an error and
  // the later value does not win. One incomplete device refuses the whole file, and so does a byte
  // order mark or text after the closing brace.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"{}", "missing field `secret`"},
      {R"({"server_id":"S"})", "missing field `secret`"},
      {R"({"secret":"K"})", "missing field `server_id`"},
      {R"({"secret":"K","secret":"L","server_id":"S"})", "duplicate field `secret`"},
      {R"({"secret":"K","server_id":"S","paired_devices":null})", "invalid type: null"},
      {R"({"secret":"K","server_id":"S","paired_devices":[{"device_id":"D","device_name":"N","issued_at":"I"}]})",
       "missing field `fingerprint`"},
      {R"({"secret":"K","server_id":"S","pending_pairing_request":{"request_id":"R","fingerprint":"F","device_name":"N","client_uuid":"U","created_at":"c","expires_at":"e","status":"lost"}})",
       "unknown variant `lost`"},
      {R"({"secret":"K","server_id":"S"} x)", "trailing characters"},
      {"\xEF\xBB\xBF{\"secret\":\"K\",\"server_id\":\"S\"}", "expected value"},
      {R"({"secret":"K","server_id":"S",})", ""},
      {R"({"secret":"K","server_id":"S","pairing_window_seconds":-1})", "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dir = scratch("refused");
    state::StateFile file(dir / "vantrel-core.json");
    put(file.path(), c.text);
    auto core = file.load_or_migrate(nullptr);
    ASSERT_FALSE(core);
    EXPECT_NE(core.error().chain().find(c.message), std::string::npos) << core.error().chain();
    // The position is checked for every case, so a new kind of fault must report its line and
    // column too.
    EXPECT_NE(core.error().chain().find(" at line "), std::string::npos) << core.error().chain();
    EXPECT_EQ(read_file(file.path()), c.text);
  }
}

// A folder at the file's path exists but cannot be read as a file. Taking that failure for absence
// would start a new identity, and the devices paired under the old secret would lose their trust.
TEST(StateFile, ReadFailuresOtherThanAbsenceAreErrors) {
  const auto dir = scratch("folder");
  fs::create_directories(dir / "vantrel-core.json");
  state::StateFile file(dir / "vantrel-core.json");
  EXPECT_FALSE(file.load_or_migrate(nullptr));
  EXPECT_TRUE(fs::is_directory(file.path()));
}

TEST(StateFile, LeftoverTemporaryIsIgnoredAndReplaced) {
  const auto dir = scratch("leftover");
  state::StateFile file(dir / "vantrel-core.json");
  // This is the name a save writes to first, as an interrupted save would leave it. The real file
  // is missing, so the load has to save, and the half-written text must neither stop that nor end
  // up in the result.
  put(dir / "vantrel-core.json.tmp", "half a file");
  auto core = file.load_or_migrate(nullptr);
  ASSERT_TRUE(core);
  EXPECT_FALSE(fs::exists(dir / "vantrel-core.json.tmp"));
  EXPECT_TRUE(state::from_text(read_file(file.path())));
}

TEST(StateFile, MigrationTakesWhatFits) {
  struct Case {
    const char* cncrc;
    bool secret_taken;
    bool id_taken;
    std::size_t devices;
    bool request;
    std::optional<std::uint64_t> window;
  };
  const char* device = R"({"device_id":"D","device_name":"N","issued_at":"I","fingerprint":"F","push":{"x":1}})";
  // The same device twice: migration does not remove duplicates, so two entries are expected.
  const std::string two = std::string("[") + device + "," + device + "]";
  // The second entry lacks its fingerprint. That drops the whole list, the good first entry
  // included, yet the secret and the server id of the same document are still taken.
  const std::string broken = std::string("[") + device + R"(,{"device_id":"D","device_name":"N","issued_at":"I"}])";
  // A window length has to be written as a non-negative integer: -5, 1.5, the string "300" and
  // even 1e3, whose value is whole, are ignored. A request with nothing but its id is ignored too.
  const std::string cases_text[] = {
      R"({"secret":"cncjs-secret","server_id":"cncjs-id","paired_devices":)" + two +
          R"(,"pending_pairing_request":{"request_id":"R","fingerprint":"F","device_name":"N","client_uuid":"U","created_at":"c","expires_at":"e","status":"waiting","issued_token":null},"pairing_window_seconds":300})",
      R"({"secret":"cncjs-secret","server_id":"cncjs-id","paired_devices":)" + broken + "}",
      R"({"secret":123,"server_id":"","pairing_window_seconds":-5})",
      R"({"secret":"","pairing_window_seconds":1.5,"pending_pairing_request":{"request_id":"R"}})",
      R"({"pairing_window_seconds":1e3,"paired_devices":{}})",
      R"({"pairing_window_seconds":"300","paired_devices":null})",
  };
  // Row i holds the expected outcome of text i above, so both arrays must keep the same order and
  // length.
  const Case cases[] = {
      {"", true, true, 2, true, 300}, {"", true, true, 0, false, std::nullopt},
      {"", false, false, 0, false, std::nullopt}, {"", false, false, 0, false, std::nullopt},
      {"", false, false, 0, false, std::nullopt}, {"", false, false, 0, false, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases_text[i]);
    const auto& c = cases[i];
    const auto dir = scratch("migrate");
    state::StateFile file(dir / "vantrel-core.json");
    const auto cncrc = parsed(cases_text[i]);
    auto core = file.load_or_migrate(&cncrc);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->secret == "cncjs-secret", c.secret_taken);
    // A generated secret has 64 characters and "cncjs-secret" has 12, so the length tells which
    // one the record got.
    EXPECT_EQ(core->secret.size() == 64, !c.secret_taken);
    EXPECT_EQ(core->server_id == "cncjs-id", c.id_taken);
    EXPECT_EQ(core->paired_devices.size(), c.devices);
    EXPECT_EQ(core->pending_pairing_request.has_value(), c.request);
    EXPECT_EQ(core->pairing_window_seconds, c.window);
    // Written at once, and read back the same.
    auto again = file.load_or_migrate(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *core);
  }
}

// Migration is for a missing file. If the configuration won over a stored record, tokens signed
// with the stored secret would no longer verify.
TEST(StateFile, AnExistingFileIgnoresTheConfiguration) {
  const auto dir = scratch("existing");
  state::StateFile file(dir / "vantrel-core.json");
  put(file.path(), R"({"secret":"K","server_id":"S"})");
  const auto cncrc = parsed(R"({"secret":"cncjs","server_id":"cncjs"})");
  auto core = file.load_or_migrate(&cncrc);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->secret, "K");
}

}  // namespace pairing_state_file_test
