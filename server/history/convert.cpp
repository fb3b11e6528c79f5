/*
 * Builds the missing job from the document's own record, then marks the trace and the document as
 * version 2; the first check that fails returns its reason instead.
 */
#include "server/history/convert.hpp"

#include "json/value.hpp"
#include "server/history/record.hpp"

namespace history::store {

std::expected<json::Value, std::string> version_1_to_2(json::Value document) {
  if (!document.is_object() || !document.contains("record")) return std::unexpected("it has no record");
  auto record = JobRecord::from_value(document["record"]);
  if (!record) return std::unexpected("its record: " + record.error().message());
  json::Value job = RanJob::as_sent(*record).to_value();
  auto trace = document.find("trace");
  if (trace == document.end() || !trace->is_object()) return std::unexpected("it has no trace");
  (*trace)["version"] = 2;
  (*trace)["lineConvention"] = "nonBlank";
  // The record stays in the document, with the job added beside it.
  document["job"] = std::move(job);
  document["version"] = 2;
  return document;
}

}  // namespace history::store
