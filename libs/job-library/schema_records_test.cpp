/*
 * Tests that job, recipe, analysis, marker and warning records survive reading and writing
 * unchanged, and that bad documents are refused with exact codes and messages. Two fixtures supply
 * a complete job as text; tests parse it to a Value, alter some members, then pass it to the
 * readers. Two output forms are compared: text in the records' own key order, and Values whose
 * keys come out sorted. Readers are also given raw text through json::Reader, where repeated keys
 * can be observed. The last two tests go through real files, one read back by Python and one
 * written under a file size limit, so they need python3 and a POSIX system.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "job-library/schema.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace job_library_schema_records_test {

using namespace job_library::schema;
using json::Value;

// A parse failure is recorded against the running test but does not stop it. The caller then gets
// a default Value, so a typing slip in a fixture shows up here, with its text, before any later
// mismatch.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Must already be spelled as the writer spells it, because the round trip compares bytes: no
// spaces, members in written order, floats such as 12000.0 and 1e-7 in their output form, and
// unset members as explicit nulls. The second tool and relativeBeforeFirstPosition cover those
// nulls.
const char* const analysis_text =
    R"({"version":1,"units":"mm","bounds":{"min":{"x":-1.5,"y":0.0,"z":-2.0},"max":{"x":100.25,"y":50.0,"z":5.0}},)"
    R"("firstPosition":{"x":0.1,"y":1e-7,"line":4},"firstCut":5,"tools":[{"tool":1,"line":2},{"tool":null,"line":9}],)"
    R"("toolChanges":2,"spindle":{"driven":true,"line":3,"direction":"cw","speed":12000.0},"feedBeforeFirstCut":true,)"
    R"("originMoves":[],"homeReturns":[{"line":30,"text":"G28 ; home"}],"workOffsetChanges":[],"expressions":[],)"
    R"("machineCoordinates":[],"relativeBeforeFirstPosition":null,"programEnd":{"line":31,"command":"M30"},"truncated":[]})";

// Splices the analysis into a whole job, under the same byte-for-byte rule. The escaped quotes in
// the name, the mixed integer and float in the context and the 13-digit times are there to show
// that escaping, number kind and 64-bit range survive. The other tests start from this text and
// damage one part of it.
std::string job_text() {
  return std::string(R"({"version":1,"id":"a-1","revision":3,"port":"/dev/ttyUSB0","name":"Plate \"A\"",)"
                     R"("context":{"a":null,"b":[1,2.5]},"createdAt":1700000000000,"updatedAt":1700000000001,)"
                     R"("updatedBy":{"deviceId":"d1","deviceName":"Phone"},)"
                     R"("source":{"version":1,"kind":"file","sha256":"ab","size":120,"lines":31,"origin":{"name":"x.nc"},"analysis":)") +
         analysis_text +
         R"(},"recipe":{"version":1,"operations":[{"type":"grid","version":1,"feature":"f","params":{"columns":3,"rows":2}}]},)"
         R"("product":{"state":"ready","engine":1,"checksum":"00","size":10,"lines":2,"bounds":{"min":{"x":0.0,"y":0.0,"z":0.0},"max":{"x":1.0,"y":2.0,"z":3.0}},"estimate":{"seconds":12.5,"version":1}},)"
         R"("description":{"version":1,"pieces":[{"piece":1,"cell":[1,1],"offset":{"x":0.0,"y":0.0},"lines":[1,120]}],)"
         R"("links":[{"after":1,"lines":[121,124]}],"markers":[{"type":"toolChange","version":1,"line":2,"piece":1,"sourceLine":2,"tool":1}],)"
         R"("warnings":[{"kind":"arcsSplit","operation":"rotate","count":3,"message":"M."}],)"
         R"("runtimeAdditions":[{"kind":"endOfProgramWait","count":1}]},"run":null})";
}

TEST(JobDocument, WriteReadWriteIsByteIdentical) {
  const std::string text = job_text();
  auto job = read_job(parsed(text));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->to_text(), text);
  // Feeds the value form back in, so that to_json and to_text are both shown to lose nothing, even
  // though they order keys differently.
  auto again = read_job(job->to_json());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *job);
  // The value form lists keys in byte order at every level.
  const std::string value_text = json::to_compact(job->to_json());
  // The prefix is 25 characters long: 11 for the brace and "context":, 5 for the inner brace and
  // "a":, 5 for null and its comma, 4 for "b":. The text form starts with version instead.
  EXPECT_EQ(value_text.substr(0, 25), R"({"context":{"a":null,"b":)");
  // Here max precedes min, the reverse of the text form, which shows the sorting reaches nested
  // objects.
  EXPECT_NE(value_text.find(R"("bounds":{"max":)"), std::string::npos);
}

TEST(JobDocument, MalformedDocumentsGiveTheirTexts) {
  const std::string good = job_text();
  // Reparses the good job on each call, so changes never carry over from one case to the next. An
  // empty value removes the key, since empty text could not be parsed as a replacement. Only
  // top-level keys can be reached this way.
  auto with = [&](std::string_view key, std::string_view value) {
    Value v = parsed(good);
    if (value.empty())
      v.erase(std::string(key));
    else
      v[std::string(key)] = parsed(value);
    return v;
  };
  struct Case {
    Value doc;
    std::string_view code;
    std::string_view message;
  };
  // The version is judged before anything else: a version 2 job with a numeric id reports
  // newerVersion, not the bad id. 4294967296 is one more than 32 bits can hold, so it counts as
  // having no version, as do text, a negative number and a document that is not an object. Later
  // rows show that records may also be arrays, whose length is then checked against the struct's
  // member count.
  const Case cases[] = {
      {parsed("[1]"), "invalidDocument", "This job has no version."},
      {parsed("null"), "invalidDocument", "This job has no version."},
      {with("version", "1.0"), "invalidDocument", "This job has no version."},
      {with("version", "-1"), "invalidDocument", "This job has no version."},
      {with("version", "4294967296"), "invalidDocument", "This job has no version."},
      {parsed(R"({"version":2,"id":5})"), "newerVersion",
       "This job is version 2; this server reads up to version 1. Update it."},
      {[&] {
         // Two faults at once: the wrongly typed id is reported ahead of the missing name, because
         // absent fields are noticed after the present ones have been read.
         Value v = with("id", "5");
         v.erase("name");
         return v;
       }(),
       "invalidDocument", "This job cannot be read: invalid type: integer `5`, expected a string."},
      {[&] {
         // With two badly typed members, the first in byte order is reported. createdAt sorts
         // before id, although id comes first in the written text.
         Value v = with("id", "5");
         v["createdAt"] = "x";
         return v;
       }(),
       "invalidDocument", "This job cannot be read: invalid type: string \"x\", expected u64."},
      {with("revision", "3.0"), "invalidDocument",
       "This job cannot be read: invalid type: floating point `3.0`, expected u64."},
      {with("createdAt", "-5"), "invalidDocument",
       "This job cannot be read: invalid value: integer `-5`, expected u64."},
      {with("recipe", ""), "invalidDocument", "This job cannot be read: missing field `recipe`."},
      {with("updatedBy", R"(["d1"])"), "invalidDocument",
       "This job cannot be read: invalid length 1, expected struct Device with 2 elements."},
      {with("product", R"({"state":"Ready","engine":1})"), "invalidDocument",
       "This job cannot be read: unknown variant `Ready`, expected one of `pending`, `ready`, `failed`."},
      {with("product", R"({"state":null,"engine":1})"), "invalidDocument",
       "This job cannot be read: invalid type: null, expected string or map."},
      {with("product", R"({"state":"ready"})"), "invalidDocument",
       "This job cannot be read: missing field `engine`."},
      {with("product", R"(["ready"])"), "invalidDocument",
       "This job cannot be read: invalid length 1, expected struct Product with 8 elements."},
      {with("description", R"({"version":1,"markers":[],"warnings":[],"runtimeAdditions":[]})"),
       "invalidDocument", "This job cannot be read: missing field `pieces`."},
      {with("description", R"([1,[],[],[],[]])"), "invalidDocument",
       "This job cannot be read: invalid length 5, expected struct Description with 6 elements."},
      {with("description",
            R"({"version":1,"pieces":[{"piece":1,"cell":[1,1,1],"offset":[0,0],"lines":[0,0]}],"links":[],"markers":[],"warnings":[],"runtimeAdditions":[]})"),
       "invalidDocument", "This job cannot be read: invalid length 3, expected fewer elements in array."},
      {with("description",
            R"({"version":1,"pieces":[],"links":[],"markers":[{"type":"pause","version":1,"line":3,"sourceLine":3}],"warnings":[],"runtimeAdditions":[]})"),
       "invalidDocument", "This job cannot be read: missing field `piece`."},
      {with("description",
            R"({"version":1,"pieces":[],"links":[],"markers":[],"warnings":[{"kind":"k","operation":5,"message":"m"}],"runtimeAdditions":[]})"),
       "invalidDocument", "This job cannot be read: invalid type: integer `5`, expected a string."},
      {with("description",
            R"({"version":1,"pieces":[],"links":[],"markers":"x","warnings":[],"runtimeAdditions":[]})"),
       "invalidDocument", "This job cannot be read: invalid type: string \"x\", expected a sequence."},
  };
  for (const auto& c : cases) {
    auto r = read_job(c.doc);
    // Stops here if the read succeeded, since the lines below need an error to look at.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The newerVersion error also carries the version it found as structured details, so a caller
  // need not pick the number out of the message.
  auto newer = read_job(parsed(R"({"version":2})"));
  EXPECT_EQ(json::to_compact(newer.error().details()), R"({"version":2})");
}

TEST(JobDocument, SourceAnalysisAndOptionalParts) {
  Value v = parsed(job_text());
  // Absent parts fall into two groups on output: context and run come back as explicit nulls,
  // while updatedBy, description and origin are left out altogether.
  v.erase("context");
  v.erase("run");
  v.erase("updatedBy");
  v.erase("product");
  v["description"] = nullptr;
  // An older version is accepted and kept as 0, not raised to the current one.
  v["version"] = 0;
  // Unknown keys are tolerated on reading and dropped on writing.
  v["extra"] = Value{{"k", 1}};
  v["source"]["origin"] = nullptr;
  v["source"]["unknown"] = true;
  v["source"]["analysis"] = parsed(
      R"({"version":1,"units":"in","tools":[{"line":3}],"toolChanges":1,"spindle":{"driven":false},)"
      R"("feedBeforeFirstCut":false,"originMoves":[],"homeReturns":[],"workOffsetChanges":[],)"
      R"("expressions":[],"machineCoordinates":[]})");
  auto job = read_job(v);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->version, 0u);
  const std::string text = job->to_text();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The closing quote and colon matter: the analysis has an originMoves key, which a search for
  // the bare word would match.
  EXPECT_EQ(text.find("\"origin\":"), std::string::npos);
  EXPECT_EQ(text.find("updatedBy"), std::string::npos);
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_NE(text.find(R"("context":null)"), std::string::npos);
  // The tail is 11 characters: 6 for "run":, 4 for null and 1 for the closing brace.
  EXPECT_EQ(text.substr(text.size() - 11), R"("run":null})");
  // Inside the analysis the rule differs from the job's: members missing from the input, down to
  // the tool number and spindle speed, are written as null, and truncated as an empty list.
  EXPECT_NE(text.find(
                R"("analysis":{"version":1,"units":"in","bounds":null,"firstPosition":null,"firstCut":null,)"
                R"("tools":[{"tool":null,"line":3}],"toolChanges":1,"spindle":{"driven":false,"line":null,)"
                R"("direction":null,"speed":null},"feedBeforeFirstCut":false,"originMoves":[],"homeReturns":[],)"
                R"("workOffsetChanges":[],"expressions":[],"machineCoordinates":[],)"
                R"("relativeBeforeFirstPosition":null,"programEnd":null,"truncated":[]}})"),
            std::string::npos)
      << text;

  // The analysis in its array form; `truncated` may be left off.
  Value arr = parsed(R"([1,"mm",null,null,null,[],0,[false,null,null,null],false,[],[],[],[],[],null,null])");
  // The array has 16 elements against 17 members; the one left off is truncated, the last.
  EXPECT_TRUE(Analysis::from_json(arr));
  // Dropping one more leaves 15 and is an error, though the element removed was a null. In array
  // form position identifies a member, so optional ones before the last cannot be skipped as they
  // can in an object.
  arr.erase(arr.size() - 1);
  EXPECT_EQ(Analysis::from_json(arr).error().text(), "invalid length 15, expected struct Analysis with 17 elements");
  // A null spindle is refused as a wrong type, and that comes before the complaint about the
  // missing tools.
  EXPECT_EQ(Analysis::from_json(parsed(R"({"version":1,"units":"mm","spindle":null})")).error().text(),
            "invalid type: null, expected struct Spindle");
  // Bounds, firstPosition and firstCut are missing too but may be, so the first required absentee
  // is named.
  EXPECT_EQ(Analysis::from_json(parsed(R"({"version":1,"units":"mm"})")).error().text(), "missing field `tools`");
}

TEST(JobDocument, RecipeRules) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Version comes first here as well: a version 2 recipe without operations is called newer, not
  // incomplete. The recipe itself must be an object, so [1,[]] has no version, while its
  // operations may be arrays. A null feature is a type error, distinct from a missing one.
  const Case cases[] = {
      {R"({"version":1,"operations":[]})", "ok"},
      {R"({"version":2})", "newerVersion: This recipe is version 2; this server reads up to version 1. Update it."},
      {R"({"version":"1","operations":[]})", "invalidDocument: This recipe has no version."},
      {R"([1,[]])", "invalidDocument: This recipe has no version."},
      {R"({"version":1})", "invalidDocument: This recipe cannot be read: missing field `operations`."},
      {R"({"version":1,"operations":[{"type":"grid","version":1}]})",
       "invalidDocument: This recipe cannot be read: missing field `feature`."},
      {R"({"version":1,"operations":[{"type":"grid","version":1,"feature":null}]})",
       "invalidDocument: This recipe cannot be read: invalid type: null, expected a string."},
      {R"({"version":1,"operations":[["grid",1]]})",
       "invalidDocument: This recipe cannot be read: invalid length 2, expected struct Operation with 4 elements."},
      {R"({"version":1,"operations":[["grid",1,"x",{},5]]})",
       "invalidDocument: This recipe cannot be read: invalid length 5, expected fewer elements in array."},
  };
  for (const auto& c : cases) {
    auto r = read_recipe(parsed(c.text));
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.outcome) << c.text;
  }
  // Gathers the accepted variations: version 0, an operation as an array with its params left off,
  // an empty feature, and an unknown key. On output the missing params become null, the params
  // keys are sorted, and 3.0 keeps its point.
  auto r = read_recipe(parsed(R"({"version":0,"operations":[["grid",1,"x"],{"type":"t","version":3,"feature":"","params":{"rows":2,"columns":3.0}}],"other":1})"));
  ASSERT_TRUE(r);
  std::string out;
  json::Writer w(out);
  r->to_json(w);
  EXPECT_EQ(out, R"({"version":0,"operations":[{"type":"grid","version":1,"feature":"x","params":null},)"
                 R"({"type":"t","version":3,"feature":"","params":{"columns":3.0,"rows":2}}]})");
  // Reads the written text directly, without a Value in between, and must arrive at an equal
  // recipe.
  json::Reader text(out);
  auto back = Recipe::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
  json::Reader dup(R"({"version":1,"version":1,"operations":[]})");
  EXPECT_EQ(Recipe::from_json(dup).error().message(), "duplicate field `version`");
}

TEST(JobDocument, MarkersAndWarningsKeepFurtherKeys) {
  auto markers = Marker::from_json(parsed(
      R"([{"type":"toolChange","version":1,"line":120,"piece":2,"sourceLine":40,"tool":3,"command":{"b":1,"a":0.5}}])"));
  ASSERT_TRUE(markers);
  std::string out;
  json::Writer w(out);
  (*markers)[0].serialize(w);
  // Known members come first in fixed order, then the further ones sorted, so command moves ahead
  // of tool and, within it, a ahead of b.
  EXPECT_EQ(out, R"({"type":"toolChange","version":1,"line":120,"piece":2,"sourceLine":40,"command":{"a":0.5,"b":1},"tool":3})");
  // A repeated further key is allowed and the last wins, so count is 4. A null operation reads as
  // unset.
  json::Reader text(R"([{"kind":"arcsSplit","message":"M","count":3,"count":4,"operation":null}])");
  auto warnings = Warning::from_json(text);
  ASSERT_TRUE(warnings) << warnings.error().text();
  EXPECT_FALSE((*warnings)[0].operation);
  EXPECT_EQ((*warnings)[0].extra["count"], 4);
  // Repeating a known member is an error, unlike a repeat among the further keys.
  json::Reader dup(R"([{"type":"pause","version":1,"line":3,"line":4,"piece":1,"sourceLine":3}])");
  EXPECT_EQ(Marker::from_json(dup).error().message(), "duplicate field `line`");
  // Markers have no array form, unlike operations and devices.
  EXPECT_EQ(Marker::from_json(parsed(R"([["pause"]])")).error().text(),
            "invalid type: sequence, expected struct Marker");
  EXPECT_EQ(json::to_compact(Value(object_of("command", "M30"))), R"({"command":"M30"})");
}

TEST(JobDocument, FloatsReadBackToTheSameBits) {
  Value v = parsed(job_text());
  // Values that expose careless printing: fractions with no exact binary form, a very small
  // magnitude, more digits than a double keeps, 5e-324 as the smallest subnormal, and negative
  // zero, whose sign is easily lost.
  const double odd[] = {0.1, 1.0 / 3, -2.5e-300, 123456789.123456789, 1e16, 5e-324, -0.0};
  Value list = Value::array();
  for (double d : odd) list.push_back(Value{{"x", d}, {"y", -d}});
  v["description"]["pieces"] = Value::array();
  for (std::size_t i = 0; i < std::size(odd); ++i)
    v["description"]["pieces"].push_back(Value{{"piece", i + 1}, {"cell", {1, 1}}, {"offset", list[i]}, {"lines", {0, 0}}});
  auto job = read_job(v);
  ASSERT_TRUE(job) << job.error().message();
  const auto dir = std::filesystem::path(testing::TempDir()) / "floats";
  std::filesystem::create_directories(dir);
  const auto json_file = dir / "job.json";
  ASSERT_TRUE(job->write_file(json_file));
  // Python prints each offset as the hexadecimal form of the float it read.
  const std::string script = "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                             "print(' '.join(float(p['offset']['x']).hex() for p in d['description']['pieces']))";
  const auto py = dir / "floats.py";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the script.
  std::ofstream(py) << script;
  const std::string cmd = "python3 " + py.string() + " " + json_file.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  std::string got;
  while (fgets(buf, sizeof buf, pipe)) got += buf;
  // A non-zero status means Python was absent or could not read the file. The output has been read
  // to its end first, so the child is not left blocked on a full pipe.
  ASSERT_EQ(pclose(pipe), 0);
  std::string want;
  for (double d : odd) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "%a", d);
    std::string h = hex;
    if (!want.empty()) want += ' ';
    want += h;
  }
  // Python writes 0x1.0p+0 where C writes 0x1p+0; compare as numbers instead.
  std::istringstream in(got);
  for (double d : odd) {
    // Declared inside the loop so that a missing token stays empty and reads as zero, which fails
    // the comparisons below instead of repeating the previous value.
    std::string token;
    in >> token;
    // strtod accepts the hexadecimal form, which is exact, so no rounding can hide a difference.
    EXPECT_EQ(std::strtod(token.c_str(), nullptr), d) << token;
    // Negative and positive zero compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(std::strtod(token.c_str(), nullptr)), std::signbit(d)) << token;
  }
}

TEST(JobDocument, FileIsWrittenAtomicallyOwnerOnly) {
  auto job = read_job(parsed(job_text()));
  ASSERT_TRUE(job);
  const auto dir = std::filesystem::path(testing::TempDir()) / "jobs-atomic" / "jobs";
  // Clears leftovers from earlier runs and leaves the directory missing, so write_file has to
  // create both levels itself.
  std::filesystem::remove_all(dir.parent_path());
  const auto file = dir / "a-1.json";
  ASSERT_TRUE(job->write_file(file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, job->to_text());
  // A write that cannot finish (the file size limit stops the temporary
  // short, as a full disk would) keeps the old file.
  Job other = *job;
  // A different name makes the two contents distinguishable, so a replaced file would show in the
  // last comparison.
  other.name = "changed";
  {
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the oversized write fail
    // with an error that write_file can return.
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Lowers just the soft limit, to 100 bytes, far less than the job needs. Keeping the hard
    // limit lets an unprivileged process raise the soft one again.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is held until the limit and the signal handler are restored, because both apply
    // to the whole process and would also affect files the test framework writes.
    const bool written = other.write_file(file).has_value();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << "the failed write's temporary is left: " << e.path();
  // Opened again by path, because the earlier stream would still refer to the old file if a rename
  // had replaced it.
  std::ifstream again(file);
  std::string now((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(now, job->to_text());
}

}  // namespace job_library_schema_records_test
