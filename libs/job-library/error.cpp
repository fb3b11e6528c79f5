/*
 * Builds an error step by step and turns it into JSON: the typed builders all end in with_value,
 * which hands the object on by move, and to_json empties it into the result.
 */
#include "job-library/error.hpp"

#include <fmt/format.h>

namespace job_library::error {

// The details start as an empty object rather than null, because to_json reads them as an object
// even when no builder ran.
JobError::JobError(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)), details_(json::Value::object()) {}

JobError JobError::with_value(std::string_view key, json::Value value) && {
  details_[std::string(key)] = std::move(value);
  return std::move(*this);
}

JobError JobError::with_text(std::string_view key, std::string_view text) && {
  return std::move(*this).with_value(key, json::Value(std::string(text)));
}

JobError JobError::with_number(std::string_view key, std::uint64_t number) && {
  return std::move(*this).with_value(key, json::Value(number));
}

JobError JobError::with_version(std::uint32_t version) && {
  return std::move(*this).with_number("version", version);
}

JobError JobError::invalid_params(std::string_view operation, std::string_view detail) {
  return JobError("invalidParams",
                  fmt::format("This change is not valid ({}: {}).", operation, detail))
      .with_text("operation", operation)
      .with_text("detail", detail);
}

json::Value JobError::to_json() && {
  json::Value out = json::Value::object();
  out["code"] = std::move(code_);
  out["message"] = std::move(message_);
  // Runs after the two fixed keys are set, so a detail "code" overwrites the error's own code.
  for (auto& [key, value] : details_.get_ref<json::Value::object_t&>()) out[key] = std::move(value);
  return out;
}

std::string JobError::to_string() const { return fmt::format("{}: {}", code_, message_); }

}  // namespace job_library::error
