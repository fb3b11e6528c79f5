#pragma once
// The job history's file forms: the index entry of one run (`JobRecord`), the
// trace the recorder saw, the job that ran, and the record file holding all
// three. Writers append compact text straight to a byte buffer in the order of
// the keys below; readers take keys in any order and skip unknown ones.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job-library/schema.hpp"
#include "json/error.hpp"
#include "json/fwd.hpp"

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace history {

enum class JobOutcome : std::uint8_t { completed, stopped, alarm, disconnected };
std::string_view outcome_text(JobOutcome outcome);

struct KeptSource {
  std::string sha256;
  bool kept = false;
  friend bool operator==(const KeptSource&, const KeptSource&) = default;
};

struct JobRecord {
  std::string id;
  std::string name;
  std::string program_hash;
  std::uint64_t program_lines = 0;
  std::uint64_t program_bytes = 0;
  bool program_kept = false;
  std::string port;
  std::string machine;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t paused_ms = 0;
  std::optional<std::uint64_t> estimated_ms;
  std::uint64_t start_line = 1;
  JobOutcome outcome = JobOutcome::completed;
  std::optional<std::uint64_t> stopped_line;
  std::optional<std::string> alarm;
  std::optional<KeptSource> source;
  std::vector<std::string> maps;

  // Appends the compact object.
  void to_json(std::string& out) const;
  void to_json(json::Writer& w) const;
  json::Value to_value() const;
  // From text the reason carries where reading stopped; from a value it does not.
  static json::Result<JobRecord> from_json(std::string_view text);
  static json::Result<JobRecord> from_value(const json::Value& v);
  static json::Result<JobRecord> read(json::Reader& r);

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

enum class LineConvention : std::uint8_t { nonBlank, source };

struct LineEntry {
  std::uint64_t at = 0;
  std::uint64_t line = 0;
  friend bool operator==(const LineEntry&, const LineEntry&) = default;
};
struct SourceLineEntry {
  std::uint64_t at = 0;
  std::uint32_t piece = 0;
  std::uint64_t source_line = 0;
  friend bool operator==(const SourceLineEntry&, const SourceLineEntry&) = default;
};
struct StateEntry {
  std::uint64_t at = 0;
  std::string state;
  friend bool operator==(const StateEntry&, const StateEntry&) = default;
};
struct OverrideEntry {
  std::uint64_t at = 0;
  double feed = 0;
  double rapid = 0;
  double spindle = 0;
};
struct PauseEntry {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  std::string reason;
  friend bool operator==(const PauseEntry&, const PauseEntry&) = default;
};

struct JobTrace {
  std::uint32_t version = 2;
  LineConvention line_convention = LineConvention::nonBlank;
  std::map<std::string, std::string> settings;
  std::optional<std::uint32_t> baud_rate;
  std::vector<std::string> preamble;
  std::vector<LineEntry> lines;
  std::vector<SourceLineEntry> source_lines;
  std::vector<StateEntry> states;
  std::vector<OverrideEntry> overrides;
  std::vector<PauseEntry> pauses;

  void to_json(json::Writer& w) const;
};

struct RanSource {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::optional<json::Value> origin;
  friend bool operator==(const RanSource&, const RanSource&) = default;
};

struct RanProduct {
  std::string checksum;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::optional<std::uint32_t> engine;
  friend bool operator==(const RanProduct&, const RanProduct&) = default;
};

struct StoppedAt {
  std::uint32_t piece = 0;
  std::uint64_t source_line = 0;
  std::uint64_t product_line = 0;
  json::Value to_json() const;
  friend bool operator==(const StoppedAt&, const StoppedAt&) = default;
};

struct RanJob {
  std::optional<std::string> id;
  std::uint64_t revision = 1;
  RanSource source;
  job_library::schema::Recipe recipe;
  job_library::schema::Description description;
  RanProduct product;
  std::optional<StoppedAt> stopped_at;

  void to_json(json::Writer& w) const;
  json::Value to_value() const;
  static json::Result<RanJob> read(json::Reader& r);

  // The job of a run that sent a plain program: one piece over the whole program.
  static RanJob as_sent(const JobRecord& record);

  friend bool operator==(const RanJob&, const RanJob&) = default;
};

// The record file: {"version":2,"record":…,"trace":…,"job":…}.
std::string record_file_text(const JobRecord& record, const JobTrace& trace, const RanJob& job);

// The index: "[" records separated by "," "]".
std::string index_text(std::span<const JobRecord> records);
json::Result<std::vector<JobRecord>> read_index(std::string_view text);

// The partial readers of a record file; both skip the trace without building it.
json::Result<JobRecord> read_record_of(std::string_view text);
// The record of a record file read from its first bytes: the keys are read up
// to the first "record", whose value must read whole; nothing after it is
// looked at, so the trace (which the store writes after the record) is never
// read. None when those bytes end before the record does or hold no readable
// record; the caller then reads the whole file with `read_record_of`.
std::optional<JobRecord> read_record_head(std::string_view head);
struct RanOf {
  JobRecord record;
  std::optional<RanJob> job;
};
json::Result<RanOf> read_ran_of(std::string_view text);

}  // namespace history
