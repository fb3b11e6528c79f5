/*
 * Turns run records, traces and jobs into compact JSON text, and reads records and jobs back.
 * Writing appends keys through a json::Writer as the calls are made, so their sequence is the
 * sequence in the file. Reading binds a table of keys to the members of a local object, which is
 * handed out once the whole read has succeeded. The record file nests the three writers in one
 * object, and its partial readers bind just the keys they want. Calls share no state beyond the
 * reader or writer passed in, and the functions that take text also check that nothing follows the
 * value.
 */
#include "server/history/record.hpp"

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace history {

namespace {

using json::Presence;
constexpr auto req = Presence::required;
constexpr auto opt = Presence::optional;

// Used in both directions: a JobOutcome's number picks its name when writing, and a name's
// position becomes the JobOutcome when reading. The order must therefore match the enum, so alarm,
// number 2, finds "alarm" at index 2. A new outcome needs its name at the same position.
constexpr std::string_view outcome_names[] = {"completed", "stopped", "alarm", "disconnected"};

// Keeps the key in the text even without a value, unlike a record's source and maps, which drop
// theirs. Presence decides, so a stored 0 is written as 0 and not as null.
void optional_u64(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v)
    w.unsigned_number(*v);
  else
    w.null();
}

// A value read from text written from that value: the same rules, without a place.
template <class T, class F>
json::Result<T> from_value_via_text(const json::Value& v, F&& read) {
  // Writing the value out and reading it again lets one field table serve both inputs, at the cost
  // of a temporary copy of the text. No check for trailing text is needed, as the string holds
  // exactly one value.
  std::string text = json::to_compact(v);
  json::Reader r(text);
  auto out = read(r);
  // Rebuilt from the bare message because a position would point into the temporary text, which
  // the caller has never seen.
  if (!out) return json::fail(json::Error(out.error().message()));
  return out;
}

json::Result<std::vector<std::string>> read_strings(json::Reader& r) {
  return json::read_array<std::string>(r, [](json::Reader& e) { return e.read_string(); });
}

// Null stands for no list.
json::Result<std::vector<std::string>> read_strings_or_null(json::Reader& r) {
  // Three results are told apart: an error, true for a null that was read, and false when
  // something else stands there. In the last case the same reader goes on to read the array.
  auto null = r.read_null();
  if (!null) return json::fail(std::move(null.error()));
  if (*null) return std::vector<std::string>{};
  return read_strings(r);
}

json::Result<KeptSource> read_kept_source(json::Reader& r) {
  KeptSource s;
  // The entries write into s, so s has to outlive the table and stay in place until read_record
  // returns.
  const json::TextField fields[] = {
      json::text_field("sha256", req, s.sha256),
      json::text_field("kept", req, s.kept),
  };
  if (auto res = json::read_record(r, "struct KeptSource", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  return s;
}

}  // namespace

// Indexes the table without a range check, so the outcome must be one of the four enumerators.
std::string_view outcome_text(JobOutcome outcome) { return outcome_names[static_cast<std::size_t>(outcome)]; }

// ---- JobRecord ----

void JobRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.key("programHash");
  w.string(program_hash);
  w.key("programLines");
  w.unsigned_number(program_lines);
  w.key("programBytes");
  w.unsigned_number(program_bytes);
  w.key("programKept");
  w.boolean(program_kept);
  w.key("port");
  w.string(port);
  w.key("machine");
  w.string(machine);
  w.key("startedAt");
  // Both times are signed, so a start of -5 is written as -5; the lengths and counts are unsigned.
  w.signed_number(started_at);
  w.key("endedAt");
  w.signed_number(ended_at);
  w.key("durationMs");
  w.unsigned_number(duration_ms);
  w.key("pausedMs");
  w.unsigned_number(paused_ms);
  optional_u64(w, "estimatedMs", estimated_ms);
  w.key("startLine");
  w.unsigned_number(start_line);
  w.key("outcome");
  w.string(outcome_text(outcome));
  optional_u64(w, "stoppedLine", stopped_line);
  w.key("alarm");
  // An empty message is still an alarm: it is written as "" and comes back as a present, empty
  // string, while null comes back as none.
  if (alarm)
    w.string(*alarm);
  else
    w.null();
  // Without a source or maps the keys are left out altogether, which the reader accepts because
  // both are optional there.
  if (source) {
    w.key("source");
    w.begin_object();
    w.key("sha256");
    w.string(source->sha256);
    w.key("kept");
    w.boolean(source->kept);
    w.end_object();
  }
  if (!maps.empty()) {
    w.key("maps");
    w.begin_array();
    for (const auto& m : maps) w.string(m);
    w.end_array();
  }
  w.end_object();
}

void JobRecord::to_json(std::string& out) const {
  json::Writer w(out);
  to_json(w);
}

json::Value JobRecord::to_value() const {
  // Going through the text keeps the value form in step with the writer: a key added there shows
  // up here too.
  std::string text;
  to_json(text);
  return *json::parse(text);
}

json::Result<JobRecord> JobRecord::read(json::Reader& r) {
  // Members start at their defaults, and an optional key that is missing leaves its member so, for
  // instance maps stays empty. A missing required key fails the read instead.
  JobRecord rec;
  const json::TextField fields[] = {
      json::text_field("id", req, rec.id),
      json::text_field("name", req, rec.name),
      json::text_field("programHash", req, rec.program_hash),
      json::text_field("programLines", req, rec.program_lines),
      json::text_field("programBytes", req, rec.program_bytes),
      json::text_field("programKept", req, rec.program_kept),
      json::text_field("port", req, rec.port),
      json::text_field("machine", req, rec.machine),
      json::text_field("startedAt", req, rec.started_at),
      json::text_field("endedAt", req, rec.ended_at),
      json::text_field("durationMs", req, rec.duration_ms),
      json::text_field("pausedMs", req, rec.paused_ms),
      json::text_field("estimatedMs", opt, rec.estimated_ms),
      json::text_field("startLine", req, rec.start_line),
      json::TextField{"outcome", req,
                      [&rec](json::Reader& e) -> json::Result<> {
                        // Yields the position of the name in outcome_names, so "disconnected"
                        // gives 3 and the cast stays within the enum. Names match by exact case.
                        auto v = e.read_variant(outcome_names);
                        if (!v) return json::fail(std::move(v.error()));
                        rec.outcome = static_cast<JobOutcome>(*v);
                        return {};
                      }},
      json::text_field("stoppedLine", opt, rec.stopped_line),
      json::text_field("alarm", opt, rec.alarm),
      json::text_record_field("source", opt, rec.source, read_kept_source),
      json::text_record_field("maps", opt, rec.maps, read_strings_or_null),
  };
  if (auto res = json::read_record(r, "struct JobRecord", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  return rec;
}

json::Result<JobRecord> JobRecord::from_json(std::string_view text) {
  json::Reader r(text);
  auto rec = read(r);
  if (!rec) return rec;
  // read() stops right after the record so that it can also serve inside arrays and larger
  // objects. Here the record must be the whole text, so anything but whitespace behind it is an
  // error.
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return rec;
}

json::Result<JobRecord> JobRecord::from_value(const json::Value& v) {
  return from_value_via_text<JobRecord>(v, [](json::Reader& r) { return read(r); });
}

// ---- JobTrace ----

void JobTrace::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("lineConvention");
  w.string(line_convention == LineConvention::source ? "source" : "nonBlank");
  w.key("settings");
  w.begin_object();
  // The map iterates in key order, so the same settings give the same text however they were
  // inserted; "$1" comes before "$130".
  for (const auto& [k, v] : settings) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("baudRate");
  if (baud_rate)
    w.unsigned_number(*baud_rate);
  else
    w.null();
  w.key("preamble");
  w.begin_array();
  for (const auto& p : preamble) w.string(p);
  w.end_array();
  w.key("lines");
  w.begin_array();
  for (const auto& l : lines) {
    w.begin_array();
    w.unsigned_number(l.at);
    w.unsigned_number(l.line);
    w.end_array();
  }
  w.end_array();
  // Left out when empty, whereas the other lists of the trace are written as [].
  if (!source_lines.empty()) {
    w.key("sourceLines");
    w.begin_array();
    for (const auto& l : source_lines) {
      w.begin_array();
      w.unsigned_number(l.at);
      w.unsigned_number(l.piece);
      w.unsigned_number(l.source_line);
      w.end_array();
    }
    w.end_array();
  }
  w.key("states");
  w.begin_array();
  for (const auto& s : states) {
    w.begin_array();
    w.unsigned_number(s.at);
    w.string(s.state);
    w.end_array();
  }
  w.end_array();
  w.key("overrides");
  w.begin_array();
  for (const auto& o : overrides) {
    w.begin_array();
    w.unsigned_number(o.at);
    // Floats keep a fraction, so 100 becomes 100.0; an infinite value becomes null, since JSON has
    // no number for it.
    w.float_number(o.feed);
    w.float_number(o.rapid);
    w.float_number(o.spindle);
    w.end_array();
  }
  w.end_array();
  w.key("pauses");
  w.begin_array();
  for (const auto& p : pauses) {
    w.begin_array();
    w.unsigned_number(p.start);
    // A pause without an end still fills its second place with null, so the reason stays third, as
    // in [1,null,"M0"].
    if (p.end)
      w.unsigned_number(*p.end);
    else
      w.null();
    w.string(p.reason);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

// ---- StoppedAt and RanJob ----

json::Value StoppedAt::to_json() const {
  // The same three keys are written by RanJob::to_json and required by RanJob::read, so a renamed
  // key has to change in all three.
  json::Value out = json::Value::object();
  out["piece"] = piece;
  out["sourceLine"] = source_line;
  out["productLine"] = product_line;
  return out;
}

void RanJob::to_json(json::Writer& w) const {
  w.begin_object();
  if (id) {
    w.key("id");
    w.string(*id);
  }
  w.key("revision");
  w.unsigned_number(revision);
  w.key("source");
  w.begin_object();
  w.key("sha256");
  w.string(source.sha256);
  w.key("size");
  w.unsigned_number(source.size);
  w.key("lines");
  w.unsigned_number(source.lines);
  // The origin is an arbitrary JSON value passed through as it is; nothing here looks inside it.
  if (source.origin) {
    w.key("origin");
    w.value(*source.origin);
  }
  w.end_object();
  w.key("recipe");
  recipe.to_json(w);
  w.key("description");
  description.to_json(w);
  w.key("product");
  w.begin_object();
  w.key("checksum");
  w.string(product.checksum);
  w.key("size");
  w.unsigned_number(product.size);
  w.key("lines");
  w.unsigned_number(product.lines);
  if (product.engine) {
    w.key("engine");
    w.unsigned_number(*product.engine);
  }
  w.end_object();
  if (stopped_at) {
    w.key("stoppedAt");
    w.begin_object();
    w.key("piece");
    w.unsigned_number(stopped_at->piece);
    w.key("sourceLine");
    w.unsigned_number(stopped_at->source_line);
    w.key("productLine");
    w.unsigned_number(stopped_at->product_line);
    w.end_object();
  }
  w.end_object();
}

json::Value RanJob::to_value() const {
  std::string text;
  json::Writer w(text);
  to_json(w);
  return *json::parse(text);
}

json::Result<RanJob> RanJob::read(json::Reader& r) {
  RanJob job;
  // The nested readers each fill an object of their own, so a failure inside one returns its error
  // and no half-read part reaches the job.
  auto read_source = [](json::Reader& e) -> json::Result<RanSource> {
    RanSource s;
    const json::TextField fields[] = {
        json::text_field("sha256", req, s.sha256),
        json::text_field("size", req, s.size),
        json::text_field("lines", req, s.lines),
        json::text_field("origin", opt, s.origin),
    };
    if (auto res = json::read_record(e, "struct RanSource", fields, json::Forms::object_only); !res)
      return json::fail(std::move(res.error()));
    return s;
  };
  auto read_stopped_at = [](json::Reader& e) -> json::Result<StoppedAt> {
    StoppedAt s;
    const json::TextField fields[] = {
        json::text_field("piece", req, s.piece),
        json::text_field("sourceLine", req, s.source_line),
        json::text_field("productLine", req, s.product_line),
    };
    if (auto res = json::read_record(e, "struct StoppedAt", fields, json::Forms::object_only); !res)
      return json::fail(std::move(res.error()));
    return s;
  };
  auto read_product = [](json::Reader& e) -> json::Result<RanProduct> {
    RanProduct p;
    const json::TextField fields[] = {
        json::text_field("checksum", req, p.checksum),
        json::text_field("size", req, p.size),
        json::text_field("lines", req, p.lines),
        json::text_field("engine", opt, p.engine),
    };
    if (auto res = json::read_record(e, "struct RanProduct", fields, json::Forms::object_only); !res)
      return json::fail(std::move(res.error()));
    return p;
  };
  // The optional keys here, and those in the nested tables, are the ones the writer omits when
  // unset; the rest must be present.
  const json::TextField fields[] = {
      json::text_field("id", opt, job.id),
      json::text_field("revision", req, job.revision),
      json::text_record_field("source", req, job.source, read_source),
      json::text_record_field("recipe", req, job.recipe,
                              [](json::Reader& e) { return job_library::schema::Recipe::from_json(e); }),
      json::text_record_field("description", req, job.description,
                              [](json::Reader& e) { return job_library::schema::Description::from_json(e); }),
      json::text_record_field("product", req, job.product, read_product),
      json::text_record_field("stoppedAt", opt, job.stopped_at, read_stopped_at),
  };
  if (auto res = json::read_record(r, "struct RanJob", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  return job;
}

RanJob RanJob::as_sent(const JobRecord& record) {
  RanJob job;
  job.revision = 1;
  // Source and product describe the same bytes, as the program was sent unchanged. These
  // initialisers go by position, with the byte count before the line count. The id and stopping
  // place stay unset, so their keys are not written.
  job.source = RanSource{record.program_hash, record.program_bytes, record.program_lines, std::nullopt};
  job.recipe = job_library::schema::Recipe{};
  job_library::schema::Piece piece;
  piece.piece = 1;
  piece.cell = {1, 1};
  // Line ranges count from 1 and include both ends: 10 lines give {1,10}. An empty program gets
  // {0,0}, because {1,0} would end before it starts.
  piece.lines = record.program_lines == 0 ? std::array<std::uint64_t, 2>{0, 0}
                                          : std::array<std::uint64_t, 2>{1, record.program_lines};
  job.description.pieces.push_back(piece);
  job.product = RanProduct{record.program_hash, record.program_bytes, record.program_lines, std::nullopt};
  return job;
}

// ---- Files ----

std::string record_file_text(const JobRecord& record, const JobTrace& trace, const RanJob& job) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  // The version of the file as a whole; the trace carries its own number from JobTrace::version.
  w.unsigned_number(2);
  // The record has to come before the trace: read_record_head works on the first bytes of the
  // file, and a long trace in front would push the record out of them.
  w.key("record");
  record.to_json(w);
  w.key("trace");
  trace.to_json(w);
  w.key("job");
  job.to_json(w);
  w.end_object();
  return out;
}

std::string index_text(std::span<const JobRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each record is written by a Writer of its own on the same string, so the commas and brackets
    // between them are added by hand. No records give "[]".
    if (i > 0) out += ',';
    records[i].to_json(out);
  }
  out += ']';
  return out;
}

json::Result<std::vector<JobRecord>> read_index(std::string_view text) {
  json::Reader r(text);
  auto out = json::read_array<JobRecord>(r, [](json::Reader& e) { return JobRecord::read(e); });
  if (!out) return out;
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return out;
}

json::Result<JobRecord> read_record_of(std::string_view text) {
  json::Reader r(text);
  JobRecord record;
  // Other keys are skipped without building anything, but the text must still be whole: a file cut
  // inside its trace fails here even though its record was complete.
  const json::TextField fields[] = {
      json::text_record_field("record", req, record, JobRecord::read),
  };
  if (auto res = json::read_record(r, "struct RecordOf", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return record;
}

std::optional<JobRecord> read_record_head(std::string_view head) {
  json::Reader r(head);
  if (!r.begin_object("struct RecordOf")) return std::nullopt;
  // Walks the keys by hand because read_record needs the closing brace, which a cut-off head
  // lacks. Returning at the first "record" also means a second one goes unnoticed here, while the
  // table readers report a duplicate.
  for (;;) {
    auto key = r.next_key();
    // Covers both a key that cannot be read and the end of the object without a record.
    if (!key || !*key) return std::nullopt;
    if (**key == "record") {
      auto record = JobRecord::read(r);
      if (!record) return std::nullopt;
      return std::move(*record);
    }
    // The value must be passed over before the next key can be read; for
    // {"version":2,"record":...} this steps over the 2.
    if (!r.skip()) return std::nullopt;
  }
}

json::Result<RanOf> read_ran_of(std::string_view text) {
  json::Reader r(text);
  RanOf out;
  // A job that is missing or null gives none, but a job that is present and malformed fails the
  // whole read, record included.
  const json::TextField fields[] = {
      json::text_record_field("record", req, out.record, JobRecord::read),
      json::text_record_field("job", opt, out.job, RanJob::read),
  };
  if (auto res = json::read_record(r, "struct RanOf", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return out;
}

}  // namespace history
