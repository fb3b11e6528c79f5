/*
 * Holds the shared base of the job document: the version check that comes before a document is
 * read, the wrapping of JSON errors into job errors, and the coordinate records. A record reader
 * fills a local record through a table of fields bound to its members, and hands it out only once
 * `read_record` has succeeded. `Bounds` is built from two `Xyz` and leaves their reading and
 * writing to them. A key that is renamed has to change in the reader and in both writers together.
 */
#include "job-library/schema.hpp"

#include <limits>

#include <fmt/format.h>

#include "job-library/schema_lists.hpp"
#include "json/read.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace job_library::schema {

std::expected<std::uint32_t, JobError> document_version(const json::Value& document,
                                                        std::string_view name,
                                                        std::uint32_t highest) {
  // Stays null both for a document that is no object and for an object without the key, so both
  // cases end in the same "has no version" error.
  const json::Value* version = nullptr;
  if (document.is_object()) {
    auto it = document.find("version");
    if (it != document.end()) version = &*it;
  }
  // Only an integer written without fraction or exponent counts; a value built
  // in code as a signed integer counts when it is not negative.
  std::optional<std::uint64_t> number;
  if (version && version->is_number_unsigned()) number = version->get<std::uint64_t>();
  // Takes only values that the line above left out: a signed 1 gives 1, while a signed -1 leaves
  // `number` empty and is refused.
  if (version && version->is_number_integer() && !version->is_number_unsigned() &&
      version->get<std::int64_t>() >= 0)
    number = static_cast<std::uint64_t>(version->get<std::int64_t>());
  // The range is checked before the cast below, which would otherwise wrap: 4294967297 would turn
  // into 1 and pass as a version this server reads.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(JobError("invalidDocument", fmt::format("This {} has no version.", name)));
  const auto found = static_cast<std::uint32_t>(*number);
  // With `highest` 1, a document of version 2 is refused and the error carries the 2; versions 0
  // and 1 are returned.
  if (found > highest)
    return std::unexpected(
        JobError("newerVersion",
                 fmt::format("This {} is version {}; this server reads up to version {}. Update it.",
                             name, found, highest))
            .with_version(found));
  return found;
}

JobError unreadable(std::string_view name, const json::Error& reason) {
  return JobError("invalidDocument", fmt::format("This {} cannot be read: {}.", name, reason.text()));
}

json::Result<Xyz> Xyz::from_json(const json::Value& v) {
  Xyz p;
  // The fields write straight into `p`, so `p` has to be declared before the table and outlive it.
  // After a failure `p` is dropped, and no half-filled point reaches the caller.
  const json::Field fields[] = {json::field("x", req, p.x), json::field("y", req, p.y),
                                json::field("z", req, p.z)};
  if (auto r = json::read_record(v, "struct Xyz", fields); !r) return json::fail(std::move(r.error()));
  return p;
}

json::Result<Xyz> Xyz::from_json(json::Reader& r) {
  Xyz p;
  const json::TextField fields[] = {json::text_field("x", req, p.x), json::text_field("y", req, p.y),
                                    json::text_field("z", req, p.z)};
  if (auto res = json::read_record(r, "struct Xyz", fields); !res)
    return json::fail(std::move(res.error()));
  return p;
}

void Xyz::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("x");
  w.float_number(x);
  w.key("y");
  w.float_number(y);
  w.key("z");
  w.float_number(z);
  w.end_object();
}

json::Value Xyz::to_value() const {
  return json::Value{{"x", json::float_value(x)}, {"y", json::float_value(y)}, {"z", json::float_value(z)}};
}

json::Result<Xy> Xy::from_json(const json::Value& v) {
  Xy p;
  const json::Field fields[] = {json::field("x", req, p.x), json::field("y", req, p.y)};
  if (auto r = json::read_record(v, "struct Xy", fields); !r) return json::fail(std::move(r.error()));
  return p;
}

json::Result<Xy> Xy::from_json(json::Reader& r) {
  Xy p;
  const json::TextField fields[] = {json::text_field("x", req, p.x), json::text_field("y", req, p.y)};
  if (auto res = json::read_record(r, "struct Xy", fields); !res)
    return json::fail(std::move(res.error()));
  return p;
}

void Xy::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("x");
  w.float_number(x);
  w.key("y");
  w.float_number(y);
  w.end_object();
}

json::Value Xy::to_value() const {
  return json::Value{{"x", json::float_value(x)}, {"y", json::float_value(y)}};
}

json::Result<Bounds> Bounds::from_json(const json::Value& v) {
  Bounds b;
  // Makes the reader for one corner. The inner lambda refers to `b.min` or `b.max` itself, so it
  // stays valid after `into` has returned, for as long as `b` lives.
  auto into = [](Xyz& target) {
    return [&target](const json::Value& e) -> json::Result<> {
      auto p = Xyz::from_json(e);
      if (!p) return json::fail(std::move(p.error()));
      target = *p;
      return {};
    };
  };
  const json::Field fields[] = {{"min", req, into(b.min)}, {"max", req, into(b.max)}};
  if (auto r = json::read_record(v, "struct Bounds", fields); !r)
    return json::fail(std::move(r.error()));
  return b;
}

json::Result<std::optional<Bounds>> Bounds::optional_from_json(const json::Value& v) {
  return json::get_optional(v, [](const json::Value& e) { return Bounds::from_json(e); });
}

void Bounds::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("min");
  min.to_json(w);
  w.key("max");
  max.to_json(w);
  w.end_object();
}

json::Value Bounds::to_value() const {
  return json::Value{{"min", min.to_value()}, {"max", max.to_value()}};
}

// Writes the key even without bounds. `Product` leaves the key out instead and so does not use
// this function.
void write_bounds_field(json::Writer& w, const std::optional<Bounds>& bounds) {
  w.key("bounds");
  if (bounds)
    bounds->to_json(w);
  else
    w.null();
}

json::Value bounds_value(const std::optional<Bounds>& bounds) {
  return bounds ? bounds->to_value() : json::Value(nullptr);
}

}  // namespace job_library::schema
