// Markers and warnings: records with a few keys of their own and any number of
// further keys beside them in the same object.

#include <array>

#include "job-library/schema.hpp"
#include "job-library/schema_lists.hpp"
#include "json/read.hpp"
#include "json/text.hpp"
#include "json/write.hpp"

namespace job_library::schema {

namespace {


// Adds members to an object the caller has already opened, and closes nothing. It does not look
// for clashes: a key in `extra` equal to one of the record's own would stand twice in the text.
void write_extra(json::Writer& w, const Extra& extra) {
  for (const auto& [key, value] : extra.items()) {
    w.key(key);
    w.value(value);
  }
}

json::Result<Marker> marker_from(const json::Value& v) {
  Marker m;
  const json::Field fields[] = {
      json::field("type", req, m.type),   json::field("version", req, m.version),
      json::field("line", req, m.line),   json::field("piece", req, m.piece),
      json::field("sourceLine", req, m.source_line)};
  // Takes the members that the table above does not name and keeps them unchanged, so that a
  // marker read and written again does not lose them.
  auto other = [&m](const std::string& key, const json::Value& value) -> json::Result<> {
    m.extra[key] = value;
    return {};
  };
  if (auto r = json::read_record(v, "struct Marker", fields, json::Forms::object_only, other); !r)
    return json::fail(std::move(r.error()));
  return m;
}

// The same record read straight from text; its keys and their presence have to stay equal to those
// of the value reader above.
json::Result<Marker> marker_from(json::Reader& r) {
  Marker m;
  const json::TextField fields[] = {
      json::text_field("type", req, m.type),   json::text_field("version", req, m.version),
      json::text_field("line", req, m.line),   json::text_field("piece", req, m.piece),
      json::text_field("sourceLine", req, m.source_line)};
  auto other = [&m](const std::string& key, json::Reader& reader) -> json::Result<> {
    // The value has to be consumed here, whatever its kind, so that the reader stands behind it
    // when the record goes on.
    auto value = reader.read_value();
    if (!value) return json::fail(std::move(value.error()));
    m.extra[key] = std::move(*value);
    return {};
  };
  if (auto res = json::read_record(r, "struct Marker", fields, json::Forms::object_only, other); !res)
    return json::fail(std::move(res.error()));
  return m;
}

json::Result<Warning> warning_from(const json::Value& v) {
  Warning w;
  // Only `operation` may be missing; the member then stays empty and both writers leave the key
  // out.
  const json::Field fields[] = {json::field("kind", req, w.kind),
                                json::field("operation", opt, w.operation),
                                json::field("message", req, w.message)};
  auto other = [&w](const std::string& key, const json::Value& value) -> json::Result<> {
    w.extra[key] = value;
    return {};
  };
  if (auto r = json::read_record(v, "struct Warning", fields, json::Forms::object_only, other); !r)
    return json::fail(std::move(r.error()));
  return w;
}

json::Result<Warning> warning_from(json::Reader& r) {
  Warning w;
  const json::TextField fields[] = {json::text_field("kind", req, w.kind),
                                    json::text_field("operation", opt, w.operation),
                                    json::text_field("message", req, w.message)};
  // Parses the value of a further key and moves it into `extra`; a parse error ends the reading of
  // the whole warning.
  auto other = [&w](const std::string& key, json::Reader& reader) -> json::Result<> {
    auto value = reader.read_value();
    if (!value) return json::fail(std::move(value.error()));
    w.extra[key] = std::move(*value);
    return {};
  };
  if (auto res = json::read_record(r, "struct Warning", fields, json::Forms::object_only, other); !res)
    return json::fail(std::move(res.error()));
  return w;
}

}  // namespace

Extra object_of(std::string_view key, json::Value value) {
  // Starts from an empty object, so the result holds exactly the one entry set below, even when
  // `value` is null.
  Extra out = json::Value::object();
  out[std::string(key)] = std::move(value);
  return out;
}

json::Result<std::vector<Marker>> Marker::from_json(const json::Value& v) {
  // The lambda picks the overload: `marker_from` exists for values and for text, and its bare name
  // could not be passed to the template.
  return read_list<Marker>(v, [](const json::Value& e) { return marker_from(e); });
}
json::Result<std::vector<Marker>> Marker::from_json(json::Reader& r) {
  return read_list<Marker>(r, [](json::Reader& e) { return marker_from(e); });
}

// Writes one marker, while `from_json` reads the whole list; the brackets around the list are up
// to the caller, as in `Description::to_json`.
void Marker::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("version");
  w.unsigned_number(version);
  w.key("line");
  w.unsigned_number(line);
  w.key("piece");
  w.unsigned_number(piece);
  w.key("sourceLine");
  w.unsigned_number(source_line);
  write_extra(w, extra);
  w.end_object();
}

json::Value Marker::serialize() const {
  // Starts from a copy of the further keys and sets the marker's own keys on top, so an own key
  // wins over one of the same name. With `extra` holding one entry `tool`, the result has six
  // members. An `extra` that is no object counts as empty.
  json::Value out = extra.is_object() ? extra : json::Value::object();
  out["type"] = type;
  out["version"] = version;
  out["line"] = line;
  out["piece"] = piece;
  out["sourceLine"] = source_line;
  return out;
}

json::Result<std::vector<Warning>> Warning::from_json(const json::Value& v) {
  return read_list<Warning>(v, [](const json::Value& e) { return warning_from(e); });
}
json::Result<std::vector<Warning>> Warning::from_json(json::Reader& r) {
  return read_list<Warning>(r, [](json::Reader& e) { return warning_from(e); });
}

// Writes one warning in the order the header gives: the further keys come after `operation` and
// before `message`, so `write_extra` cannot move to the end as it stands in the marker.
void Warning::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("kind");
  w.string(kind);
  if (operation) {
    w.key("operation");
    w.string(*operation);
  }
  write_extra(w, extra);
  w.key("message");
  w.string(message);
  w.end_object();
}

json::Value Warning::serialize() const {
  // Built like the marker's value: a copy of the further keys first, then the own keys over them.
  // The place of `message` in the text has no counterpart here, since the value sorts its keys.
  json::Value out = extra.is_object() ? extra : json::Value::object();
  out["kind"] = kind;
  if (operation) out["operation"] = *operation;
  out["message"] = message;
  return out;
}

}  // namespace job_library::schema
