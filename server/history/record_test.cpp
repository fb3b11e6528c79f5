/*
 * Pins down the JSON forms of records, traces, jobs and the index by exact text, round trips and
 * exact error messages, and checks the conversion of version 1 documents. Most cases start from
 * sample(), whose values reappear inside expected strings and search patterns, so a change to it
 * reaches far into the other tests. version_1() wraps that same record in an old document for the
 * conversion tests. Texts are mostly made by the real writers and then cut or edited, which ties
 * the readers' cases to the current form.
 */
#include "server/history/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/history/convert.hpp"

namespace history {
namespace {

JobRecord sample() {
  JobRecord r;
  r.id = "1700000000000";
  // The quotes in the name force escaping on the way out and unescaping on the way back.
  r.name = "plate \"A\"";
  r.program_hash = std::string(64, 'a');
  r.program_lines = 10;
  r.program_bytes = 100;
  r.port = "/dev/tty.usb";
  r.machine = "shop";
  r.started_at = 1700000000000;
  r.ended_at = 1700000005000;
  r.duration_ms = 5000;
  r.paused_ms = 0;
  // Differs from the default outcome, so a reader that left the member untouched would fail the
  // comparison. The optional members stay unset for the tests of absent values.
  r.outcome = JobOutcome::stopped;
  return r;
}

TEST(JobRecord, WritesAbsentValuesAsTheFormWantsAndReadsThemBack) {
  JobRecord r = sample();
  std::string text;
  r.to_json(text);
  // The whole text is compared, which fixes key order and both kinds of absence: estimatedMs,
  // stoppedLine and alarm appear as null, while source and maps do not appear at all.
  EXPECT_EQ(text,
            R"({"id":"1700000000000","name":"plate \"A\"","programHash":")" + std::string(64, 'a') +
                R"(","programLines":10,"programBytes":100,"programKept":false,"port":"/dev/tty.usb","machine":"shop",)"
                R"("startedAt":1700000000000,"endedAt":1700000005000,"durationMs":5000,"pausedMs":0,)"
                R"("estimatedMs":null,"startLine":1,"outcome":"stopped","stoppedLine":null,"alarm":null})");
  auto back = JobRecord::from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);

  // The second round fills the members that were absent and takes edge values: a negative start,
  // and an empty alarm that must not come back as none.
  r.source = KeptSource{std::string(64, 'b'), true};
  r.maps = {std::string(64, 'c')};
  r.started_at = -5;
  r.estimated_ms = 7;
  r.alarm = "";
  // to_json appends, so without this the text would hold two records in a row.
  text.clear();
  r.to_json(text);
  EXPECT_NE(text.find(R"("startedAt":-5)"), std::string::npos);
  auto again = JobRecord::from_json(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, r);
  // The value form has the same keys and values.
  auto value = JobRecord::from_value(r.to_value());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, r);
}

TEST(JobRecord, NullSourceAndEmptyMapsReadAsNone) {
  json::Value v = sample().to_value();
  // Null and an empty array are forms the writer does not produce for these keys, yet the reader
  // takes both as none. The unknown key "extra" has to be skipped.
  v["source"] = nullptr;
  v["maps"] = json::Value::array();
  v["extra"] = {{"anything", 1}};
  auto r = JobRecord::from_value(v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->source);
  EXPECT_TRUE(r->maps.empty());
  std::string text;
  r->to_json(text);
  // Searching for the bare word works because no value in sample() contains it.
  EXPECT_EQ(text.find("source"), std::string::npos);
  EXPECT_EQ(text.find("maps"), std::string::npos);
}

TEST(JobRecord, MalformedRecordsGiveTheReaderReasons) {
  std::string good;
  sample().to_json(good);
  // Edits the first match in a fresh copy of the good text. The pattern must occur in it:
  // otherwise find gives npos and replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {replaced(R"("outcome":"stopped")", R"("outcome":"Completed")"),
       "unknown variant `Completed`, expected one of `completed`, `stopped`, `alarm`, `disconnected`"},
      {replaced(R"("id":"1700000000000",)", ""), "missing field `id`"},
      {replaced(R"("programKept":false)", R"("programKept":false,"programKept":true)"),
       "duplicate field `programKept`"},
      {replaced(R"("programLines":10)", R"("programLines":"10")"),
       "invalid type: string \"10\", expected u64"},
      {replaced(R"("programLines":10)", R"("programLines":-1)"), "invalid value: integer `-1`, expected u64"},
      {replaced(R"("programLines":10)", R"("programLines":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {replaced(R"("programKept":false)", R"("programKept":1)"), "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = JobRecord::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.reason) << c.text;
    // Read from text, an error knows its place; the same failure read from a value further down
    // must give the bare reason with no place added.
    EXPECT_TRUE(r.error().position().has_value());
    auto parsed = json::parse(c.text);
    // A text that json::parse itself refuses has no value form to test, so the case ends here.
    if (!parsed) continue;
    auto from_value = JobRecord::from_value(*parsed);
    if (c.reason.starts_with("duplicate")) continue;  // a parsed value keeps one of them
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().text(), c.reason);
  }
  // The last name in the table, which checks that the position 3 maps to the last enumerator.
  auto outcome = JobRecord::from_json(replaced(R"("outcome":"stopped")", R"("outcome":"disconnected")"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, JobOutcome::disconnected);
  // Keys in ascending order, as a converted file holds them, read the same.
  auto sorted = json::to_compact(*json::parse(good));
  auto same = JobRecord::from_json(sorted);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, sample());
}

TEST(JobTrace, WritesFloatsAndOptionalKeys) {
  JobTrace t;
  // Inserted with "$130" first, but expected with "$1" first, as the map sorts its keys.
  t.settings = {{"$130", "800"}, {"$1", "25"}};
  // One value for each float form: 100 must read 100.0, 50.5 stays, and infinity becomes null.
  t.overrides.push_back({5, 100, 50.5, std::numeric_limits<double>::infinity()});
  t.pauses.push_back({1, std::nullopt, "M0"});
  std::string out;
  json::Writer w(out);
  t.to_json(w);
  EXPECT_EQ(out, R"({"version":2,"lineConvention":"nonBlank","settings":{"$1":"25","$130":"800"},"baudRate":null,)"
                 R"("preamble":[],"lines":[],"states":[],"overrides":[[5,100.0,50.5,null]],"pauses":[[1,null,"M0"]]})");
  t.source_lines.push_back({3, 1, 4});
  t.line_convention = LineConvention::source;
  // Emptied and given a new Writer, so that the second text stands alone and does not follow the
  // first.
  out.clear();
  json::Writer w2(out);
  t.to_json(w2);
  EXPECT_NE(out.find(R"("lineConvention":"source")"), std::string::npos);
  EXPECT_NE(out.find(R"("sourceLines":[[3,1,4]])"), std::string::npos);
}

TEST(RecordFile, PartialReadersSkipTheTraceAndTakeAMissingJob) {
  JobRecord r = sample();
  JobTrace t;
  t.lines.push_back({0, 1});
  RanJob job = RanJob::as_sent(r);
  std::string text = record_file_text(r, t, job);
  auto rec = read_record_of(text);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(*rec, r);
  auto ran = read_ran_of(text);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(ran->job);
  EXPECT_EQ(*ran->job, job);

  std::string rtext;
  r.to_json(rtext);
  // Two ways to have no job: the key is missing, or it is null. The second text also has a trace
  // of the wrong shape, which passes because the trace is skipped and not interpreted.
  for (const std::string& no_job : {R"({"version":2,"record":)" + rtext + "}",
                                    R"({"record":)" + rtext + R"(,"job":null,"trace":[1,{"x":2}]})"}) {
    auto none = read_ran_of(no_job);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->job);
  }
  auto missing = read_ran_of(R"({"version":2,"trace":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `record`");
  // One stray character after the closing brace is enough to refuse the file.
  EXPECT_FALSE(read_record_of(text + "x"));
}

TEST(RecordFile, HeadReaderStopsAtTheRecordAndNeverLooksAtTheTrace) {
  JobRecord r = sample();
  JobTrace t;
  // A long trace, so that a cut 100 bytes after its key still falls inside it.
  for (std::uint64_t at = 0; at < 2000; ++at) t.lines.push_back({at, at + 1});
  std::string text = record_file_text(r, t, RanJob::as_sent(r));
  std::string rtext;
  r.to_json(rtext);
  const auto trace_at = text.find(R"("trace":)");
  ASSERT_NE(trace_at, std::string::npos);
  struct Case {
    std::string name;
    std::string head;
    bool reads;
  };
  // The head must read whenever the record is complete, whatever follows it. In the ascending case
  // a job stands first whose content RanJob::read would refuse, so it has to be stepped over, and
  // the trace behind the record breaks off in mid-array. The malformed case lacks the comma before
  // "record".
  const Case cases[] = {
      {"whole file", text, true},
      {"cut inside the trace", text.substr(0, trace_at + 100), true},
      {"keys in ascending order", R"({"job":{"x":[1,2]},"record":)" + rtext + R"(,"trace":[[1,)", true},
      {"cut inside the record", text.substr(0, text.find(R"("port")")), false},
      {"cut before the record", R"({"version":2,)", false},
      {"no record", R"({"version":2,"trace":{}})", false},
      {"unreadable record", R"({"record":{"id":"1"},"trace":{}})", false},
      {"malformed before the record", R"({"version":2 "record":)" + rtext + "}", false},
      {"not an object", "[" + rtext + "]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = read_record_head(c.head);
    EXPECT_EQ(got.has_value(), c.reads) << c.name;
    if (got && c.reads) {
      EXPECT_EQ(*got, r) << c.name;
    }
  }
  // The strict reader still wants the whole file.
  EXPECT_FALSE(read_record_of(text.substr(0, trace_at + 100)));
}

TEST(RanJob, AsSentCoversTheWholeProgram) {
  JobRecord r = sample();
  RanJob job = RanJob::as_sent(r);
  EXPECT_FALSE(job.id);
  EXPECT_EQ(job.revision, 1u);
  EXPECT_EQ(job.source.sha256, r.program_hash);
  EXPECT_EQ(job.product.checksum, r.program_hash);
  EXPECT_EQ(job.product.size, 100u);
  ASSERT_EQ(job.description.pieces.size(), 1u);
  EXPECT_EQ(job.description.pieces[0].lines, (std::array<std::uint64_t, 2>{1, 10}));
  // The job was built before this change and keeps its 10 lines; only the fresh as_sent call sees
  // the empty program and must give {0,0} instead of {1,0}.
  r.program_lines = 0;
  EXPECT_EQ(RanJob::as_sent(r).description.pieces[0].lines, (std::array<std::uint64_t, 2>{0, 0}));
  // as_sent leaves these optional parts unset, so they are filled here to take the round trip
  // through their branches in the writer and the reader.
  job.stopped_at = StoppedAt{2, 5, 40};
  job.source.origin = json::Value{{"kind", "upload"}};
  job.product.engine = 3;
  std::string out;
  json::Writer w(out);
  job.to_json(w);
  json::Reader reader(out);
  auto back = RanJob::read(reader);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, job);
}

TEST(Index, EmptyAndFullRoundTrip) {
  EXPECT_EQ(index_text({}), "[]");
  auto empty = read_index("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<JobRecord> two{sample(), sample()};
  // Different ids make a swapped order show up in the comparison.
  two[1].id = "x";
  // Whitespace after the closing bracket is accepted, while the extra bracket below is an error
  // that names its place.
  auto back = read_index(index_text(two) + " \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
  auto trailing = read_index(index_text(two) + "]");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find(" at line 1 column"), std::string::npos);
}

// ---- Conversion from version 1 ----

json::Value version_1() {
  json::Value doc = json::Value::object();
  doc["version"] = 1;
  doc["record"] = sample().to_value();
  // A key JobRecord does not know. It must survive conversion, which would fail if the record were
  // rebuilt from its parsed members.
  doc["record"]["futureKey"] = "kept";
  // The odd line convention and the job that is a plain string are there to be overwritten by the
  // conversion.
  doc["trace"] = {{"version", 1}, {"lines", {{0, 1}}}, {"lineConvention", "other"}};
  doc["job"] = "something else";
  return doc;
}

TEST(Convert, AddsThePlainProgramJobAndMarksTheTrace) {
  auto converted = store::version_1_to_2(version_1());
  ASSERT_TRUE(converted) << converted.error();
  const json::Value& doc = *converted;
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["trace"]["version"], 2);
  EXPECT_EQ(doc["trace"]["lineConvention"], "nonBlank");
  EXPECT_EQ(doc["trace"]["lines"], version_1()["trace"]["lines"]);
  EXPECT_FALSE(doc["trace"].contains("sourceLines"));
  EXPECT_EQ(doc["record"]["futureKey"], "kept");
  // Ties the converter to as_sent: a converted run must carry the same job as a plain program sent
  // today.
  EXPECT_EQ(doc["job"], RanJob::as_sent(sample()).to_value());
  EXPECT_FALSE(doc["job"].contains("id"));
  EXPECT_FALSE(doc["job"].contains("stoppedAt"));
  EXPECT_EQ(doc["job"]["source"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(doc["job"]["product"]["size"], 100);
  // Converting again changes nothing.
  auto twice = store::version_1_to_2(doc);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, doc);

  json::Value bare = version_1();
  // With an empty trace, just the version and the line convention may be added; no empty lists are
  // filled in.
  bare["trace"] = json::Value::object();
  auto empty_trace = store::version_1_to_2(bare);
  ASSERT_TRUE(empty_trace);
  EXPECT_EQ((*empty_trace)["trace"], (json::Value{{"version", 2}, {"lineConvention", "nonBlank"}}));
}

TEST(Convert, RefusesDocumentsWithoutRecordOrTrace) {
  // Applies one change to a fresh document, so the cases cannot affect one another.
  auto with = [](auto change) {
    json::Value d = version_1();
    change(d);
    return d;
  };
  // Two cases are broken twice to fix the order of the checks: with record and trace both gone, or
  // with a bad outcome and no trace, the complaint must be about the record. The reader's message
  // follows "its record: " without a place.
  struct Case {
    json::Value doc;
    std::string reason;
  } cases[] = {
      {json::Value::array(), "it has no record"},
      {with([](json::Value& d) { d.erase("record"); d.erase("trace"); }), "it has no record"},
      {with([](json::Value& d) { d["trace"] = json::Value::array(); }), "it has no trace"},
      {with([](json::Value& d) { d["trace"] = "text"; }), "it has no trace"},
      {with([](json::Value& d) { d.erase("trace"); }), "it has no trace"},
      {with([](json::Value& d) { d["record"].erase("outcome"); }), "its record: missing field `outcome`"},
      {with([](json::Value& d) { d["record"]["outcome"] = "aborted"; d.erase("trace"); }),
       "its record: unknown variant `aborted`, expected one of `completed`, `stopped`, `alarm`, `disconnected`"},
  };
  for (auto& c : cases) {
    auto r = store::version_1_to_2(c.doc);
    ASSERT_FALSE(r) << json::to_compact(c.doc);
    EXPECT_EQ(r.error(), c.reason);
  }
}

}  // namespace
}  // namespace history
