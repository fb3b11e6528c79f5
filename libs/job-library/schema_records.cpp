// The records of the job document: the source with its analysis, the recipe,
// the description, the product and the job itself, each read from a JSON value
// and written as compact text and as a JSON value.

#include <array>

#include "job-library/schema.hpp"
#include "job-library/schema_lists.hpp"
#include "json/read.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/private_file.hpp"

namespace job_library::schema {

namespace {

using json::Presence;
// The third kind of presence beside `req` and `opt`. The tables below give it to keys that a
// document may leave out, such as `params` and `context`, whose members then hold the null they
// start with.
constexpr auto dflt = Presence::defaulted;
using json::Value;

// A field read by a record reader of its own (an optional record: null is none).
using json::record_field;

// Joins `read_list` to a field of a record. The field refers to `target`, which has to outlive the
// table, but keeps its own copy of `read`, so a lambda written inside the table is fine.
template <class T, class F>
json::Field list_field(std::string_view key, Presence presence, std::vector<T>& target, F read) {
  return record_field(key, presence, target, [read](const Value& v) { return read_list<T>(v, read); });
}
// The text counterpart of `list_field`. It takes no presence, because the lists read from text
// here are all required.
template <class T, class F>
json::TextField text_list(std::string_view key, std::vector<T>& target, F read) {
  return json::text_record_field(key, req, target, [read](json::Reader& r) { return read_list<T>(r, read); });
}

// For keys that stay in the text when there is no value: the caller writes the key first, then
// this writes the number or null. Without the null the key would be left without a value.
void write_optional_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v)
    w.unsigned_number(*v);
  else
    w.null();
}

void write_optional_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

// The value counterparts of the two writers above: none becomes JSON null, not a missing member.
Value optional_value(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value optional_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// ---- Analysis ----

json::Result<Entry> entry_from(const Value& v) {
  Entry e;
  // These two keys are also spelled out in `write_entry` and `entry_value`; the three places have
  // to agree, or a written entry could not be read back.
  const json::Field fields[] = {json::field("line", req, e.line), json::field("text", req, e.text)};
  if (auto r = json::read_record(v, "struct Entry", fields); !r) return json::fail(std::move(r.error()));
  return e;
}

json::Result<FirstPosition> first_position_from(const Value& v) {
  FirstPosition p;
  const json::Field fields[] = {json::field("x", req, p.x), json::field("y", req, p.y),
                                json::field("line", req, p.line)};
  if (auto r = json::read_record(v, "struct FirstPosition", fields); !r)
    return json::fail(std::move(r.error()));
  return p;
}

json::Result<ToolChange> tool_change_from(const Value& v) {
  ToolChange t;
  // `tool` is optional because a change may come before any tool was chosen; the writers then put
  // null there. The line is known in any case and so required.
  const json::Field fields[] = {json::field("tool", opt, t.tool), json::field("line", req, t.line)};
  if (auto r = json::read_record(v, "struct ToolChange", fields); !r)
    return json::fail(std::move(r.error()));
  return t;
}

json::Result<Spindle> spindle_from(const Value& v) {
  Spindle s;
  // Only `driven` is required. The other three stay empty when there is nothing to tell, and the
  // reader does not check that they fit `driven` or that `direction` is one of the two expected
  // words.
  const json::Field fields[] = {json::field("driven", req, s.driven), json::field("line", opt, s.line),
                                json::field("direction", opt, s.direction),
                                json::field("speed", opt, s.speed)};
  if (auto r = json::read_record(v, "struct Spindle", fields); !r) return json::fail(std::move(r.error()));
  return s;
}

json::Result<ProgramEnd> program_end_from(const Value& v) {
  ProgramEnd p;
  // `command` is taken as any text; that it is one of the two program-end commands is not checked
  // here.
  const json::Field fields[] = {json::field("line", req, p.line), json::field("command", req, p.command)};
  if (auto r = json::read_record(v, "struct ProgramEnd", fields); !r)
    return json::fail(std::move(r.error()));
  return p;
}

void write_entry(json::Writer& w, const Entry& e) {
  w.begin_object();
  w.key("line");
  w.unsigned_number(e.line);
  w.key("text");
  w.string(e.text);
  w.end_object();
}

Value entry_value(const Entry& e) { return Value{{"line", e.line}, {"text", e.text}}; }

// Writes key and list together. An empty list still gives the key with `[]`, which matters because
// `Analysis::from_json` requires these keys.
void write_entries(json::Writer& w, std::string_view key, const std::vector<Entry>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& e : list) write_entry(w, e);
  w.end_array();
}

Value entries_value(const std::vector<Entry>& list) {
  Value out = Value::array();
  for (const auto& e : list) out.push_back(entry_value(e));
  return out;
}

}  // namespace

// Reads the nested records through the small readers above; the first error in any of them makes
// the whole analysis fail, and the partly filled `a` is dropped.
json::Result<Analysis> Analysis::from_json(const Value& v) {
  Analysis a;
  // A new `Analysis` starts with "mm". Clearing it makes sure that the units handed out are the
  // ones read from the document and not the default.
  a.units.clear();
  // What can be missing from a program is optional, such as its bounds, first cut or end. The
  // counts, flags and entry lists are required, so a program without origin moves says so with an
  // empty list.
  const json::Field fields[] = {
      json::field("version", req, a.version),
      json::field("units", req, a.units),
      record_field("bounds", opt, a.bounds, [](const Value& e) { return Bounds::from_json(e); }),
      record_field("firstPosition", opt, a.first_position, first_position_from),
      json::field("firstCut", opt, a.first_cut),
      list_field("tools", req, a.tools, tool_change_from),
      json::field("toolChanges", req, a.tool_changes),
      record_field("spindle", req, a.spindle, spindle_from),
      json::field("feedBeforeFirstCut", req, a.feed_before_first_cut),
      list_field("originMoves", req, a.origin_moves, entry_from),
      list_field("homeReturns", req, a.home_returns, entry_from),
      list_field("workOffsetChanges", req, a.work_offset_changes, entry_from),
      list_field("expressions", req, a.expressions, entry_from),
      list_field("machineCoordinates", req, a.machine_coordinates, entry_from),
      record_field("relativeBeforeFirstPosition", opt, a.relative_before_first_position, entry_from),
      record_field("programEnd", opt, a.program_end, program_end_from),
      record_field("truncated", dflt, a.truncated, [](const Value& e) {
        // Names of the elements are plain strings, so `get_string` does the reading and an element
        // of another kind fails the whole list. With `dflt`, an analysis without this key is
        // accepted and the list stays empty.
        return read_list<std::string>(e, [](const Value& s) { return json::get_string(s); });
      }),
  };
  if (auto r = json::read_record(v, "struct Analysis", fields); !r) return json::fail(std::move(r.error()));
  return a;
}

// Writes the same set of keys for any analysis, with null where there is nothing, unlike `Source`
// and `Product`, which leave such keys out. The calls follow the order of the members in the
// struct, and this order is the order in the text.
void Analysis::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("units");
  w.string(units);
  write_bounds_field(w, bounds);
  w.key("firstPosition");
  // The key is already written at this point, so both branches have to write exactly one value,
  // the object or null.
  if (first_position) {
    w.begin_object();
    w.key("x");
    w.float_number(first_position->x);
    w.key("y");
    w.float_number(first_position->y);
    w.key("line");
    w.unsigned_number(first_position->line);
    w.end_object();
  } else {
    w.null();
  }
  w.key("firstCut");
  write_optional_u64(w, first_cut);
  w.key("tools");
  w.begin_array();
  for (const auto& t : tools) {
    w.begin_object();
    w.key("tool");
    if (t.tool)
      w.signed_number(*t.tool);
    else
      w.null();
    w.key("line");
    w.unsigned_number(t.line);
    w.end_object();
  }
  w.end_array();
  w.key("toolChanges");
  w.unsigned_number(tool_changes);
  w.key("spindle");
  // The spindle is a required record, so its object is written even when nothing drives it, with
  // null for the unknown parts.
  w.begin_object();
  w.key("driven");
  w.boolean(spindle.driven);
  w.key("line");
  write_optional_u64(w, spindle.line);
  w.key("direction");
  write_optional_string(w, spindle.direction);
  w.key("speed");
  if (spindle.speed)
    w.float_number(*spindle.speed);
  else
    w.null();
  w.end_object();
  w.key("feedBeforeFirstCut");
  w.boolean(feed_before_first_cut);
  write_entries(w, "originMoves", origin_moves);
  write_entries(w, "homeReturns", home_returns);
  write_entries(w, "workOffsetChanges", work_offset_changes);
  write_entries(w, "expressions", expressions);
  write_entries(w, "machineCoordinates", machine_coordinates);
  // Here a single optional entry, not a list: null stands for none, where the lists above use
  // `[]`.
  w.key("relativeBeforeFirstPosition");
  if (relative_before_first_position)
    write_entry(w, *relative_before_first_position);
  else
    w.null();
  w.key("programEnd");
  if (program_end) {
    w.begin_object();
    w.key("line");
    w.unsigned_number(program_end->line);
    w.key("command");
    w.string(program_end->command);
    w.end_object();
  } else {
    w.null();
  }
  w.key("truncated");
  w.begin_array();
  for (const auto& t : truncated) w.string(t);
  w.end_array();
  w.end_object();
}

// Gives the same members as `to_json`, with the same nulls; a field added to one has to be added
// to the other and to the table in `from_json`. The order of the assignments does not matter here,
// as the object sorts its keys.
Value Analysis::to_value() const {
  Value out = Value::object();
  out["version"] = version;
  out["units"] = units;
  out["bounds"] = bounds_value(bounds);
  out["firstPosition"] = first_position ? Value{{"x", json::float_value(first_position->x)},
                                                {"y", json::float_value(first_position->y)},
                                                {"line", first_position->line}}
                                        : Value(nullptr);
  out["firstCut"] = optional_value(first_cut);
  Value list = Value::array();
  // The tool is wrapped in a `Value` on both sides of the choice, because a number and null have
  // no common type of their own.
  for (const auto& t : tools)
    list.push_back(Value{{"tool", t.tool ? Value(*t.tool) : Value(nullptr)}, {"line", t.line}});
  out["tools"] = std::move(list);
  out["toolChanges"] = tool_changes;
  out["spindle"] = Value{{"driven", spindle.driven},
                         {"line", optional_value(spindle.line)},
                         {"direction", optional_value(spindle.direction)},
                         {"speed", spindle.speed ? json::float_value(*spindle.speed) : Value(nullptr)}};
  out["feedBeforeFirstCut"] = feed_before_first_cut;
  out["originMoves"] = entries_value(origin_moves);
  out["homeReturns"] = entries_value(home_returns);
  out["workOffsetChanges"] = entries_value(work_offset_changes);
  out["expressions"] = entries_value(expressions);
  out["machineCoordinates"] = entries_value(machine_coordinates);
  out["relativeBeforeFirstPosition"] =
      relative_before_first_position ? entry_value(*relative_before_first_position) : Value(nullptr);
  out["programEnd"] = program_end ? Value{{"line", program_end->line}, {"command", program_end->command}}
                                  : Value(nullptr);
  out["truncated"] = truncated;
  return out;
}

// ---- Source ----

json::Result<Source> Source::from_json(const Value& v) {
  Source s;
  // `origin` and `generator` are kept as raw JSON values and their content is not examined here.
  // The nested analysis is required and read by its own reader, so a bad analysis makes the source
  // unreadable too.
  const json::Field fields[] = {
      json::field("version", req, s.version),
      json::field("kind", req, s.kind),
      json::field("sha256", req, s.sha256),
      json::field("size", req, s.size),
      json::field("lines", req, s.lines),
      json::field("origin", opt, s.origin),
      json::field("generator", opt, s.generator),
      record_field("analysis", req, s.analysis, [](const Value& e) { return Analysis::from_json(e); }),
  };
  if (auto r = json::read_record(v, "struct Source", fields); !r) return json::fail(std::move(r.error()));
  return s;
}

void Source::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("kind");
  w.string(kind);
  w.key("sha256");
  w.string(sha256);
  w.key("size");
  w.unsigned_number(size);
  w.key("lines");
  w.unsigned_number(lines);
  // The optional itself decides: without a value the key is left out, and no null takes its place.
  // Both writers do this for `origin` and `generator`, and the reader accepts the missing keys.
  if (origin) {
    w.key("origin");
    w.value(*origin);
  }
  if (generator) {
    w.key("generator");
    w.value(*generator);
  }
  w.key("analysis");
  analysis.to_json(w);
  w.end_object();
}

// Must leave out the same two keys as the text writer, so that text and value describe the same
// source.
Value Source::to_value() const {
  Value out = Value::object();
  out["version"] = version;
  out["kind"] = kind;
  out["sha256"] = sha256;
  out["size"] = size;
  out["lines"] = lines;
  if (origin) out["origin"] = *origin;
  if (generator) out["generator"] = *generator;
  out["analysis"] = analysis.to_value();
  return out;
}

// ---- Recipe ----

namespace {

json::Result<Operation> operation_from(const Value& v) {
  Operation o;
  // `params` may be missing and then stays null. It is kept as raw JSON, since its shape depends
  // on the operation and is not checked here; `type` is not compared with a list of known
  // operations either.
  const json::Field fields[] = {json::field("type", req, o.type), json::field("version", req, o.version),
                                json::field("feature", req, o.feature),
                                json::field("params", dflt, o.params)};
  if (auto r = json::read_record(v, "struct Operation", fields); !r) return json::fail(std::move(r.error()));
  return o;
}

// Reads the same record straight from text. The two tables are separate, so a new key has to be
// entered in both.
json::Result<Operation> operation_from(json::Reader& r) {
  Operation o;
  const json::TextField fields[] = {
      json::text_field("type", req, o.type), json::text_field("version", req, o.version),
      json::text_field("feature", req, o.feature), json::text_field("params", dflt, o.params)};
  if (auto res = json::read_record(r, "struct Operation", fields); !res)
    return json::fail(std::move(res.error()));
  return o;
}

}  // namespace

json::Result<Recipe> Recipe::from_json(const Value& v) {
  Recipe rec;
  // The version is only read as a number here; the comparison with `highest_version` is made by
  // `read_recipe`. The lambda is needed to choose between the two overloads of `operation_from`.
  const json::Field fields[] = {json::field("version", req, rec.version),
                                list_field("operations", req, rec.operations,
                                           [](const Value& e) { return operation_from(e); })};
  if (auto r = json::read_record(v, "struct Recipe", fields); !r) return json::fail(std::move(r.error()));
  return rec;
}

// Reads a recipe from text without building a JSON value for the whole of it first; only the
// element reader differs from the table above.
json::Result<Recipe> Recipe::from_json(json::Reader& r) {
  Recipe rec;
  const json::TextField fields[] = {
      json::text_field("version", req, rec.version),
      text_list("operations", rec.operations, [](json::Reader& e) { return operation_from(e); })};
  if (auto res = json::read_record(r, "struct Recipe", fields); !res)
    return json::fail(std::move(res.error()));
  return rec;
}

void Recipe::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("operations");
  w.begin_array();
  for (const auto& o : operations) {
    w.begin_object();
    w.key("type");
    w.string(o.type);
    w.key("version");
    w.unsigned_number(o.version);
    w.key("feature");
    w.string(o.feature);
    w.key("params");
    // Written even when null, so an operation read without `params` comes out with
    // `"params":null`. Reading that text again is possible, and the operation does not gain any
    // other key.
    w.value(o.params);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Value Recipe::to_value() const {
  // Starts as an array and not as a plain `Value`, so a recipe without operations gives `[]` and
  // not null, which the list reader would refuse.
  Value list = Value::array();
  for (const auto& o : operations)
    list.push_back(Value{{"type", o.type}, {"version", o.version}, {"feature", o.feature}, {"params", o.params}});
  return Value{{"version", version}, {"operations", std::move(list)}};
}

std::expected<Recipe, JobError> read_recipe(Value document) {
  // The version comes before the fields, so that a recipe from a newer system is reported as newer
  // and not as broken. For example, version 2 without `operations` gives "newerVersion", not a
  // complaint about the missing key.
  auto version = document_version(document, "recipe", highest_version);
  if (!version) return std::unexpected(std::move(version.error()));
  auto recipe = Recipe::from_json(document);
  if (!recipe) return std::unexpected(unreadable("recipe", recipe.error()));
  // The JSON result and the returned `expected` have different error types, so the recipe is taken
  // out and moved rather than returning the result as it is.
  return std::move(*recipe);
}

// ---- Description ----

namespace {

// A required field holding two numbers, read by `get_u32_pair` into the fixed array; `target` has
// to outlive the table. `u64_pair` is the same for line numbers, which are 64 bits wide.
json::Field u32_pair(std::string_view key, std::array<std::uint32_t, 2>& target) {
  return record_field(key, req, target, [](const Value& v) { return json::get_u32_pair(v); });
}
json::Field u64_pair(std::string_view key, std::array<std::uint64_t, 2>& target) {
  return record_field(key, req, target, [](const Value& v) { return json::get_u64_pair(v); });
}

json::Result<Piece> piece_from(const Value& v) {
  Piece p;
  // Only the form is checked: whether the first line is not behind the last, or whether a piece
  // number occurs twice in the list, is left to the caller.
  const json::Field fields[] = {
      json::field("piece", req, p.piece), u32_pair("cell", p.cell),
      record_field("offset", req, p.offset, [](const Value& e) { return Xy::from_json(e); }),
      u64_pair("lines", p.lines)};
  if (auto r = json::read_record(v, "struct Piece", fields); !r) return json::fail(std::move(r.error()));
  return p;
}

json::Result<Link> link_from(const Value& v) {
  Link l;
  const json::Field fields[] = {json::field("after", req, l.after), u64_pair("lines", l.lines)};
  if (auto r = json::read_record(v, "struct Link", fields); !r) return json::fail(std::move(r.error()));
  return l;
}

json::Result<RuntimeAddition> addition_from(const Value& v) {
  RuntimeAddition a;
  const json::Field fields[] = {json::field("kind", req, a.kind), json::field("count", req, a.count)};
  if (auto r = json::read_record(v, "struct RuntimeAddition", fields); !r)
    return json::fail(std::move(r.error()));
  return a;
}

// The text reader of a record given by value readers: the value is read whole
// first, then checked, and its errors placed where the value ended.
template <class T, class F>
json::Result<T> through_value(json::Reader& r, F read) {
  // Two kinds of failure are kept apart. An error of `read_value` is passed on unchanged, while an
  // error of `read` comes from a reader that knows only the value, so `locate` adds the place in
  // the text.
  auto v = r.read_value();
  if (!v) return json::fail(std::move(v.error()));
  auto out = read(*v);
  if (!out) return json::fail(r.locate(std::move(out.error())));
  return std::move(*out);
}

json::Result<> pair_u32(json::Reader& r, std::array<std::uint32_t, 2>& out) {
  // The type is named in full because it occurs only in the return type of `through_value` and
  // cannot be deduced from the arguments.
  auto v = through_value<std::array<std::uint32_t, 2>>(r, [](const Value& e) { return json::get_u32_pair(e); });
  if (!v) return json::fail(std::move(v.error()));
  // Reached only after success, so a bad pair leaves `out` as it was.
  out = *v;
  return {};
}
json::Result<> pair_u64(json::Reader& r, std::array<std::uint64_t, 2>& out) {
  auto v = through_value<std::array<std::uint64_t, 2>>(r, [](const Value& e) { return json::get_u64_pair(e); });
  if (!v) return json::fail(std::move(v.error()));
  out = *v;
  return {};
}

json::Result<Piece> piece_from(json::Reader& r) {
  Piece p;
  // The text counterpart of the table above. The two pairs have no text reader of their own, so
  // their fields are built by hand around `pair_u32` and `pair_u64`, while the offset is read
  // directly from text. The lambdas refer to `p`, which lives until the record is read.
  const json::TextField fields[] = {
      json::text_field("piece", req, p.piece),
      json::TextField{"cell", req, [&p](json::Reader& e) { return pair_u32(e, p.cell); }},
      json::text_record_field("offset", req, p.offset, [](json::Reader& e) { return Xy::from_json(e); }),
      json::TextField{"lines", req, [&p](json::Reader& e) { return pair_u64(e, p.lines); }}};
  if (auto res = json::read_record(r, "struct Piece", fields); !res) return json::fail(std::move(res.error()));
  return p;
}

json::Result<Link> link_from(json::Reader& r) {
  Link l;
  // `after` and the pair of lines are both required, as in the value reader; the pair again takes
  // the way through a JSON value.
  const json::TextField fields[] = {
      json::text_field("after", req, l.after),
      json::TextField{"lines", req, [&l](json::Reader& e) { return pair_u64(e, l.lines); }}};
  if (auto res = json::read_record(r, "struct Link", fields); !res) return json::fail(std::move(res.error()));
  return l;
}

json::Result<RuntimeAddition> addition_from(json::Reader& r) {
  RuntimeAddition a;
  const json::TextField fields[] = {json::text_field("kind", req, a.kind),
                                    json::text_field("count", req, a.count)};
  if (auto res = json::read_record(r, "struct RuntimeAddition", fields); !res)
    return json::fail(std::move(res.error()));
  return a;
}

}  // namespace

json::Result<std::optional<Description>> Description::from_json(const Value& v) {
  // Null is a success with an empty result, which the caller has to tell apart from an error: test
  // the result first, then the optional inside it. The text reader below has no such case and
  // returns a plain description.
  if (json::is_null(v)) return std::optional<Description>();
  Description d;
  // Markers and warnings use `record_field` and not `list_field`, because their `from_json`
  // already reads the whole list; `list_field` would call it once for an element. All keys are
  // required, so a description without links has to carry an empty list.
  const json::Field fields[] = {
      json::field("version", req, d.version),
      list_field("pieces", req, d.pieces, [](const Value& e) { return piece_from(e); }),
      list_field("links", req, d.links, [](const Value& e) { return link_from(e); }),
      record_field("markers", req, d.markers, [](const Value& e) { return Marker::from_json(e); }),
      record_field("warnings", req, d.warnings, [](const Value& e) { return Warning::from_json(e); }),
      list_field("runtimeAdditions", req, d.runtime_additions, [](const Value& e) { return addition_from(e); }),
  };
  if (auto r = json::read_record(v, "struct Description", fields); !r) return json::fail(std::move(r.error()));
  return std::optional<Description>(std::move(d));
}

json::Result<Description> Description::from_json(json::Reader& r) {
  Description d;
  // The same keys as in the value reader, all required here too. The element lambdas select the
  // text overloads by the type of their parameter.
  const json::TextField fields[] = {
      json::text_field("version", req, d.version),
      text_list("pieces", d.pieces, [](json::Reader& e) { return piece_from(e); }),
      text_list("links", d.links, [](json::Reader& e) { return link_from(e); }),
      json::text_record_field("markers", req, d.markers, [](json::Reader& e) { return Marker::from_json(e); }),
      json::text_record_field("warnings", req, d.warnings, [](json::Reader& e) { return Warning::from_json(e); }),
      text_list("runtimeAdditions", d.runtime_additions, [](json::Reader& e) { return addition_from(e); }),
  };
  if (auto res = json::read_record(r, "struct Description", fields); !res)
    return json::fail(std::move(res.error()));
  return d;
}

// Writes the keys in the order of the struct and keeps the order of each list. Empty lists are
// written as `[]`, because both readers require the keys.
void Description::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("pieces");
  w.begin_array();
  for (const auto& p : pieces) {
    w.begin_object();
    w.key("piece");
    w.unsigned_number(p.piece);
    w.key("cell");
    // A pair is an array of exactly two numbers: the cell `{1, 1}` becomes `[1,1]`. The pair
    // readers expect this form, so it cannot become an object.
    w.begin_array();
    w.unsigned_number(p.cell[0]);
    w.unsigned_number(p.cell[1]);
    w.end_array();
    w.key("offset");
    p.offset.to_json(w);
    w.key("lines");
    w.begin_array();
    w.unsigned_number(p.lines[0]);
    w.unsigned_number(p.lines[1]);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("links");
  w.begin_array();
  for (const auto& l : links) {
    w.begin_object();
    w.key("after");
    w.unsigned_number(l.after);
    w.key("lines");
    w.begin_array();
    w.unsigned_number(l.lines[0]);
    w.unsigned_number(l.lines[1]);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("markers");
  w.begin_array();
  // `serialize` writes one element only, so the brackets of the list are opened and closed here.
  for (const auto& m : markers) m.serialize(w);
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const auto& x : warnings) x.serialize(w);
  w.end_array();
  w.key("runtimeAdditions");
  w.begin_array();
  for (const auto& a : runtime_additions) {
    w.begin_object();
    w.key("kind");
    w.string(a.kind);
    w.key("count");
    w.unsigned_number(a.count);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Value Description::to_value() const {
  Value out = Value::object();
  out["version"] = version;
  // One variable serves the five lists in turn. It is moved into `out` after each of them and has
  // to be set to a new empty array before the next, since a moved-from value cannot be counted on
  // to be an array.
  Value list = Value::array();
  for (const auto& p : pieces)
    list.push_back(Value{{"piece", p.piece},
                         {"cell", Value::array({p.cell[0], p.cell[1]})},
                         {"offset", p.offset.to_value()},
                         {"lines", Value::array({p.lines[0], p.lines[1]})}});
  out["pieces"] = std::move(list);
  list = Value::array();
  for (const auto& l : links)
    list.push_back(Value{{"after", l.after}, {"lines", Value::array({l.lines[0], l.lines[1]})}});
  out["links"] = std::move(list);
  list = Value::array();
  for (const auto& m : markers) list.push_back(m.serialize());
  out["markers"] = std::move(list);
  // Also makes sure that a description without warnings gives `[]` here, as it does in the text.
  list = Value::array();
  for (const auto& x : warnings) list.push_back(x.serialize());
  out["warnings"] = std::move(list);
  list = Value::array();
  for (const auto& a : runtime_additions) list.push_back(Value{{"kind", a.kind}, {"count", a.count}});
  out["runtimeAdditions"] = std::move(list);
  return out;
}

// ---- Product ----

namespace {
// The order has to match the enumerators of `ProductState`, because the index is the link in both
// directions: "ready" is at index 1 and `ProductState::ready` is 1. A new state has to be added at
// the same place in both.
constexpr std::array<std::string_view, 3> state_names = {"pending", "ready", "failed"};
}

json::Result<std::optional<Product>> Product::from_json(const Value& v) {
  // Gives an empty optional as a success, so a job whose product is null is still readable.
  if (json::is_null(v)) return std::optional<Product>();
  Product p;
  // Only `state` and `engine` are required. The rest may be missing, since a product that is still
  // pending has no checksum or size yet; that the present keys fit the state is not checked.
  const json::Field fields[] = {
      record_field("state", req, p.state,
             [](const Value& e) -> json::Result<ProductState> {
               // `get_enum` gives the position of the text in `state_names`, so "failed" gives 2;
               // a text outside the list is an error, which keeps the cast below within the three
               // states.
               auto i = json::get_enum(e, state_names);
               if (!i) return json::fail(std::move(i.error()));
               return static_cast<ProductState>(*i);
             }),
      json::field("engine", req, p.engine),
      json::field("checksum", dflt, p.checksum),
      json::field("size", dflt, p.size),
      json::field("lines", dflt, p.lines),
      record_field("bounds", dflt, p.bounds, [](const Value& e) { return Bounds::from_json(e); }),
      json::field("estimate", dflt, p.estimate),
      json::field("error", dflt, p.error),
  };
  if (auto r = json::read_record(v, "struct Product", fields); !r) return json::fail(std::move(r.error()));
  return std::optional<Product>(std::move(p));
}

void Product::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("state");
  // The state is used as an index without a check, so it has to be one of the three enumerators; 0
  // gives "pending".
  w.string(state_names[static_cast<std::size_t>(state)]);
  w.key("engine");
  w.unsigned_number(engine);
  // From here on a key is written only when there is a value. A pending product with nothing else
  // set is just `{"state":"pending","engine":1}`.
  if (checksum) {
    w.key("checksum");
    w.string(*checksum);
  }
  if (size) {
    w.key("size");
    w.unsigned_number(*size);
  }
  if (lines) {
    w.key("lines");
    w.unsigned_number(*lines);
  }
  // Does not use `write_bounds_field`, which would write null for missing bounds where this record
  // leaves the key out.
  if (bounds) {
    w.key("bounds");
    bounds->to_json(w);
  }
  if (estimate) {
    w.key("estimate");
    w.value(*estimate);
  }
  if (error) {
    w.key("error");
    w.value(*error);
  }
  w.end_object();
}

// Leaves out the same keys as the text writer; the state goes through the same table of names.
Value Product::to_value() const {
  Value out = Value::object();
  out["state"] = state_names[static_cast<std::size_t>(state)];
  out["engine"] = engine;
  if (checksum) out["checksum"] = *checksum;
  if (size) out["size"] = *size;
  if (lines) out["lines"] = *lines;
  if (bounds) out["bounds"] = bounds->to_value();
  if (estimate) out["estimate"] = *estimate;
  if (error) out["error"] = *error;
  return out;
}

// ---- Job ----

namespace {

json::Result<Device> device_from(const Value& v) {
  Device d;
  // Both parts are required: a job may lack the device altogether, but not half of it.
  const json::Field fields[] = {json::field("deviceId", req, d.device_id),
                                json::field("deviceName", req, d.device_name)};
  if (auto r = json::read_record(v, "struct Device", fields); !r) return json::fail(std::move(r.error()));
  return d;
}

}  // namespace

std::expected<Job, JobError> read_job(Value document) {
  // Checked first, on the whole document, so that a newer job with a changed shape is reported as
  // newer and not as unreadable.
  auto version = document_version(document, "job", highest_version);
  if (!version) return std::unexpected(std::move(version.error()));
  Job j;
  // The whole job is read through this one table, with the nested records going to their own
  // readers. `product` and `description` return an optional themselves, which goes into the member
  // as it is, so null and a missing record both end as none. `context` and `run` stay raw JSON.
  const json::Field fields[] = {
      json::field("version", req, j.version),
      json::field("id", req, j.id),
      json::field("revision", req, j.revision),
      json::field("port", req, j.port),
      json::field("name", req, j.name),
      json::field("context", dflt, j.context),
      json::field("createdAt", req, j.created_at),
      json::field("updatedAt", req, j.updated_at),
      record_field("updatedBy", opt, j.updated_by, device_from),
      record_field("source", req, j.source, [](const Value& e) { return Source::from_json(e); }),
      record_field("recipe", req, j.recipe, [](const Value& e) { return Recipe::from_json(e); }),
      record_field("product", opt, j.product, [](const Value& e) { return Product::from_json(e); }),
      record_field("description", opt, j.description, [](const Value& e) { return Description::from_json(e); }),
      json::field("run", opt, j.run),
  };
  // An error from any depth of the document arrives here as one JSON error and is turned into a
  // `JobError` once, so the nested readers need not know about job errors.
  if (auto r = json::read_record(document, "struct Job", fields, json::Forms::object_only); !r)
    return std::unexpected(unreadable("job", r.error()));
  return j;
}

std::string Job::to_text() const {
  std::string out;
  // The writer puts its text into `out`, so `out` has to be declared before it and is complete
  // only after the last `end_object`.
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.unsigned_number(version);
  w.key("id");
  w.string(id);
  w.key("revision");
  w.unsigned_number(revision);
  w.key("port");
  w.string(port);
  w.key("name");
  w.string(name);
  w.key("context");
  // Written without a test: a job without a context has a null value here, and the text gets
  // `"context":null`.
  w.value(context);
  w.key("createdAt");
  w.unsigned_number(created_at);
  w.key("updatedAt");
  w.unsigned_number(updated_at);
  // Left out when unknown, like `product` and `description` below; the reader takes all three as
  // optional.
  if (updated_by) {
    w.key("updatedBy");
    w.begin_object();
    w.key("deviceId");
    w.string(updated_by->device_id);
    w.key("deviceName");
    w.string(updated_by->device_name);
    w.end_object();
  }
  w.key("source");
  source.to_json(w);
  w.key("recipe");
  recipe.to_json(w);
  if (product) {
    w.key("product");
    product->to_json(w);
  }
  if (description) {
    w.key("description");
    description->to_json(w);
  }
  // Unlike those three, `run` keeps its key and gets null when there is none, and `to_json` does
  // the same.
  w.key("run");
  if (run)
    w.value(*run);
  else
    w.null();
  w.end_object();
  return out;
}

support::Result<> Job::write_file(const std::filesystem::path& path) const {
  // The text is complete in memory before the write begins. The job itself is not changed, and a
  // failure is handed back to the caller, who has to look at the result.
  return state::write_private_atomically(path, to_text());
}

// Returns the job as a JSON value, although `to_json` in the nested records is the name of the
// text writer; their value writer is `to_value`. Its members have to match those of `to_text`,
// with the same keys left out.
Value Job::to_json() const {
  Value out = Value::object();
  out["version"] = version;
  out["id"] = id;
  out["revision"] = revision;
  out["port"] = port;
  out["name"] = name;
  out["context"] = context;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  if (updated_by)
    out["updatedBy"] = Value{{"deviceId", updated_by->device_id}, {"deviceName", updated_by->device_name}};
  out["source"] = source.to_value();
  out["recipe"] = recipe.to_value();
  if (product) out["product"] = product->to_value();
  if (description) out["description"] = description->to_value();
  // Both sides of the choice have to be a `Value`, so null is wrapped; the key is set in either
  // case, as in the text.
  out["run"] = run ? *run : Value(nullptr);
  return out;
}

}  // namespace job_library::schema
