#pragma once
// Typed reading from a parsed JSON value, with the messages every reader of the
// system uses:
//   missing field `x`
//   duplicate field `x`
//   invalid type: floating point `1.5`, expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct Xyz with 3 elements
//   unknown variant `Beta`, expected `stable` or `beta`
// A value carries no position, so these errors have none; the text reader
// (json/text.hpp) produces the same messages with a position.
//
// Thread safety: distinct objects: safe; a shared object: safe to read from
// any number of threads at once (every function here only reads the value it
// is given), unsafe while another thread changes that value.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/fwd.hpp"

namespace json {

// What was found, as the messages word it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& found);
// The part for a string found: "string " and the text quoted, with quotation
// marks, backslashes and control characters escaped.
std::string describe_string(std::string_view text);
std::string describe_float(double value);

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t given, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`",
// "... expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// What a record is called in a length message: "struct Xyz with 3 elements",
// "struct variant Strategy::Systemd with 1 element".
std::string with_elements(std::string_view expected, std::size_t count);

Result<bool> get_bool(const Value& v);
// `expected` names the wanted type in the message ("a string", "path string").
Result<std::string> get_string(const Value& v, std::string_view expected = "a string");
Result<std::uint32_t> get_u32(const Value& v);
Result<std::uint64_t> get_u64(const Value& v);
Result<std::int64_t> get_i64(const Value& v);
// Any number; integers become the nearest float.
Result<double> get_f64(const Value& v);
// A pair field: an array of exactly two numbers of the kind.
Result<std::array<std::uint32_t, 2>> get_u32_pair(const Value& v);
Result<std::array<std::uint64_t, 2>> get_u64_pair(const Value& v);
// The index of the name that a string equals exactly. Another kind of value
// gives "invalid type: ..., expected " and `expected`.
Result<std::size_t> get_variant(const Value& v, std::span<const std::string_view> names,
                                std::string_view expected = "variant identifier");

// An enumeration that may also be written as an object with one key naming the
// variant and null as its value: {"beta": null}. A map of another size is
// "invalid value: map, expected map with a single key"; a value that is neither
// "invalid type: ..., expected string or map".
Result<std::size_t> get_enum(const Value& v, std::span<const std::string_view> names);

bool is_null(const Value& v);

// Null means none; anything else goes to `read`.
template <class F>
auto get_optional(const Value& v, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>>;

// How a record's field behaves when it is not given.
enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; short array: "invalid length"
  optional,   // absent: left as it is (none); short array: "invalid length"
  defaulted,  // absent or past the end of a short array: left as it is (the default)
};

struct Field {
  std::string_view key;
  Presence presence;
  std::function<Result<>(const Value&)> read;
};

enum class Forms : std::uint8_t { object_or_array, object_only };

// Reads a record. An object is visited in ascending key order, unknown keys
// ignored, and the first failing field ends the read; then the required fields
// not met are reported in field order. An array holds the field values in
// field order (when `forms` allows it). `expected` names the record in
// messages, such as "struct Xyz".
// `other`, when given, receives every key that names no field with its value.
using OtherValues = std::function<Result<>(const std::string& key, const Value&)>;
Result<> read_record(const Value& v, std::string_view expected, std::span<const Field> fields,
                     Forms forms = Forms::object_or_array, const OtherValues& other = {});

template <class F>
auto get_optional(const Value& v, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (is_null(v)) return std::optional<T>();
  auto r = std::invoke(read, v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace json
