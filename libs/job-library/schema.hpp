#pragma once
// The job document: the values and rules every record shares (the document
// version rule, the wrapping of reading errors) and the small records `Xyz`,
// `Xy` and `Bounds`, in millimetres.
//
// Every record has two writers: compact text with its keys in field order, and
// a JSON value, whose objects list their keys in ascending byte order.

#include <array>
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

// ---- The source's static analysis ----

// One listed source line: its number and its text trimmed (comments kept).
struct Entry {
  std::uint64_t line = 0;
  std::string text;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct FirstPosition {
  double x = 0;
  double y = 0;
  std::uint64_t line = 0;
  friend bool operator==(const FirstPosition&, const FirstPosition&) = default;
};

// A tool-change line with the tool in force there (none when no T came before).
struct ToolChange {
  std::optional<std::int64_t> tool;
  std::uint64_t line = 0;
  friend bool operator==(const ToolChange&, const ToolChange&) = default;
};

struct Spindle {
  bool driven = false;
  std::optional<std::uint64_t> line;
  std::optional<std::string> direction;  // "cw" or "ccw"
  std::optional<double> speed;
  friend bool operator==(const Spindle&, const Spindle&) = default;
};

struct ProgramEnd {
  std::uint64_t line = 0;
  std::string command;  // "M2" or "M30"
  friend bool operator==(const ProgramEnd&, const ProgramEnd&) = default;
};

struct Analysis {
  std::uint32_t version = 1;
  std::string units = "mm";
  std::optional<Bounds> bounds;
  std::optional<FirstPosition> first_position;
  std::optional<std::uint64_t> first_cut;
  std::vector<ToolChange> tools;
  std::uint64_t tool_changes = 0;
  Spindle spindle;
  bool feed_before_first_cut = false;
  std::vector<Entry> origin_moves;
  std::vector<Entry> home_returns;
  std::vector<Entry> work_offset_changes;
  std::vector<Entry> expressions;
  std::vector<Entry> machine_coordinates;
  std::optional<Entry> relative_before_first_position;
  std::optional<ProgramEnd> program_end;
  std::vector<std::string> truncated;
  static json::Result<Analysis> from_json(const json::Value& v);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Analysis&, const Analysis&) = default;
};

// ---- Source ----

struct Source {
  std::uint32_t version = 1;
  std::string kind = "file";
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::optional<json::Value> origin;
  std::optional<json::Value> generator;
  Analysis analysis;

  static json::Result<Source> from_json(const json::Value& v);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Source&, const Source&) = default;
};

// ---- Recipe ----

struct Operation {
  std::string type;
  std::uint32_t version = 0;
  std::string feature;
  json::Value params;  // null when absent

  friend bool operator==(const Operation&, const Operation&) = default;
};

struct Recipe {
  std::uint32_t version = 1;
  std::vector<Operation> operations;

  static json::Result<Recipe> from_json(const json::Value& v);
  static json::Result<Recipe> from_json(json::Reader& r);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// A recipe arriving on its own, under the version rule.
std::expected<Recipe, JobError> read_recipe(json::Value document);

// ---- Description ----

struct Piece {
  std::uint32_t piece = 1;
  std::array<std::uint32_t, 2> cell{1, 1};
  Xy offset;
  std::array<std::uint64_t, 2> lines{0, 0};
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Link {
  std::uint32_t after = 0;
  std::array<std::uint64_t, 2> lines{0, 0};
  friend bool operator==(const Link&, const Link&) = default;
};

struct RuntimeAddition {
  std::string kind;
  std::uint64_t count = 0;
  friend bool operator==(const RuntimeAddition&, const RuntimeAddition&) = default;
};

struct Description {
  std::uint32_t version = 1;
  std::vector<Piece> pieces;
  std::vector<Link> links;
  std::vector<Marker> markers;
  std::vector<Warning> warnings;
  std::vector<RuntimeAddition> runtime_additions;

  // Null gives none.
  static json::Result<std::optional<Description>> from_json(const json::Value& v);
  // Required: null is refused like any value that is not a record.
  static json::Result<Description> from_json(json::Reader& r);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Description&, const Description&) = default;
};

// ---- Product ----

enum class ProductState : std::uint8_t { pending, ready, failed };

struct Product {
  ProductState state = ProductState::pending;
  std::uint32_t engine = 1;
  std::optional<std::string> checksum;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> lines;
  std::optional<Bounds> bounds;
  std::optional<json::Value> estimate;
  std::optional<json::Value> error;

  // Null gives none.
  static json::Result<std::optional<Product>> from_json(const json::Value& v);
  void to_json(json::Writer& w) const;
  json::Value to_value() const;

  friend bool operator==(const Product&, const Product&) = default;
};

// ---- Job ----

// The device behind a job's last change.
struct Device {
  std::string device_id;
  std::string device_name;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Job {
  std::uint32_t version = 1;
  std::string id;
  std::uint64_t revision = 1;
  std::string port;
  std::string name;
  json::Value context;  // null when absent
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch
  std::uint64_t updated_at = 0;
  std::optional<Device> updated_by;
  Source source;
  Recipe recipe;
  std::optional<Product> product;
  std::optional<Description> description;
  std::optional<json::Value> run;

  // The compact text of the job file.
  std::string to_text() const;
  // Writes the compact text atomically, owner-only; a failed write keeps the
  // old file.
  support::Result<> write_file(const std::filesystem::path& path) const;
  json::Value to_json() const;

  friend bool operator==(const Job&, const Job&) = default;
};

std::expected<Job, JobError> read_job(json::Value document);

}  // namespace job_library::schema
