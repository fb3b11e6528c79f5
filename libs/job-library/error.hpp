#pragma once
// The one error value that the job library reports to apps: a camelCase code
// that apps switch on, a sentence for people, and detail keys with the facts an
// app needs to react. Details are held in ascending byte order of their keys.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace job_library::error {

class JobError {
 public:
  JobError(std::string code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // A JSON object; empty for a new error.
  const json::Value& details() const { return details_; }

  // Each builder adds one detail, replacing a detail of the same key.
  JobError with_text(std::string_view key, std::string_view text) &&;
  JobError with_number(std::string_view key, std::uint64_t number) &&;
  JobError with_version(std::uint32_t version) &&;
  JobError with_value(std::string_view key, json::Value value) &&;

  // "invalidParams", "This change is not valid (<operation>: <detail>)." with
  // the details `operation` and `detail`.
  static JobError invalid_params(std::string_view operation, std::string_view detail);

  // The object sent to apps: `code`, `message`, then every detail (a detail
  // named like either replaces it).
  json::Value to_json() &&;

  // The display form: "<code>: <message>".
  std::string to_string() const;

  friend bool operator==(const JobError&, const JobError&) = default;

 private:
  std::string code_;
  std::string message_;
  json::Value details_;
};

}  // namespace job_library::error
