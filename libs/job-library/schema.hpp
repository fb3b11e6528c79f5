#pragma once
// The job document: the values and rules every record shares (the document
// version rule, the wrapping of reading errors) and the small records `Xyz`,
// `Xy` and `Bounds`, in millimetres.
//
// Every record has two writers: compact text with its keys in field order, and
// a JSON value, whose objects list their keys in ascending byte order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job-library/error.hpp"
#include "json/error.hpp"
#include "json/fwd.hpp"
#include "json/value.hpp"
#include "support/error.hpp"

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace job_library::schema {

using error::JobError;

// The highest version of a job or a recipe that this system reads.
inline constexpr std::uint32_t highest_version = 1;

// The version of a document named `document` ("job" or "recipe"): a JSON
// object whose `version` is an unsigned integer of at most 4294967295 and at
// most `highest`. Otherwise "invalidDocument" ("This job has no version.") or
// "newerVersion" with the detail `version`; nothing else is looked at.
std::expected<std::uint32_t, JobError> document_version(const json::Value& document,
                                                        std::string_view name,
                                                        std::uint32_t highest);

// A reading error of a document's record as the app sees it: "invalidDocument",
// "This job cannot be read: <reason>."
JobError unreadable(std::string_view name, const json::Error& reason);

struct Xyz {
  double x = 0;
  double y = 0;
  double z = 0;

  static json::Result<Xyz> from_json(const json::Value& v);
  static json::Result<Xyz> from_json(json::Reader& r);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Xyz&, const Xyz&) = default;
};

struct Xy {
  double x = 0;
  double y = 0;

  static json::Result<Xy> from_json(const json::Value& v);
  static json::Result<Xy> from_json(json::Reader& r);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Xy&, const Xy&) = default;
};

// The extents of a program: the smallest and the largest coordinate on each axis.
struct Bounds {
  Xyz min;
  Xyz max;

  static json::Result<Bounds> from_json(const json::Value& v);
  // A bounds field: null reads as none.
  static json::Result<std::optional<Bounds>> optional_from_json(const json::Value& v);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The member `bounds` with the object of `min` and `max`, or with null.
void write_bounds_field(json::Writer& w, const std::optional<Bounds>& bounds);
// The value of a bounds field: the object, or null.
json::Value bounds_value(const std::optional<Bounds>& bounds);

// The entries of a further-keys map: a JSON object, keys in ascending byte order.
using Extra = json::Value;

// A map of further keys holding exactly one entry.
Extra object_of(std::string_view key, json::Value value);

// A product line that the sender acts on: a tool change, a pause, the end of
// the program. `extra` never holds one of the record's own keys.
struct Marker {
  std::string type;
  std::uint32_t version = 1;
  std::uint64_t line = 0;
  std::uint32_t piece = 0;
  std::uint64_t source_line = 0;
  Extra extra = json::Value::object();

  // The list under a description's `markers`.
  static json::Result<std::vector<Marker>> from_json(const json::Value& v);
  static json::Result<std::vector<Marker>> from_json(json::Reader& r);
  void serialize(json::Writer& w) const;
  json::Value serialize() const;

  friend bool operator==(const Marker&, const Marker&) = default;
};

// A note for the user about the product or the job. In text the further keys
// stand between `operation` and `message`.
struct Warning {
  std::string kind;
  std::optional<std::string> operation;
  Extra extra = json::Value::object();
  std::string message;

  static json::Result<std::vector<Warning>> from_json(const json::Value& v);
  static json::Result<std::vector<Warning>> from_json(json::Reader& r);
  void serialize(json::Writer& w) const;
  json::Value serialize() const;

  friend bool operator==(const Warning&, const Warning&) = default;
};

}  // namespace job_library::schema
