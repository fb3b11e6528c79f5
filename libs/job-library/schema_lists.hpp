#pragma once
// Lists inside job-document records: a JSON array whose elements are read in
// order, the first failing element ending the read. For the record readers only.

#include <utility>
#include <vector>

#include "json/read.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace job_library::schema {

// Short names for the field tables of the record readers.
inline constexpr auto req = json::Presence::required;
inline constexpr auto opt = json::Presence::optional;

// A list: a JSON array whose elements are read in order.
template <class T, class F>
json::Result<std::vector<T>> read_list(const json::Value& v, F&& element) {
  if (!v.is_array()) return json::fail(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto item = element(e);
    if (!item) return json::fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class F>
json::Result<std::vector<T>> read_list(json::Reader& r, F&& element) {
  return json::read_array<T>(r, std::forward<F>(element));
}

}  // namespace job_library::schema
