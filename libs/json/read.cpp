/*
 * Turns JSON values into typed C++ values, or into errors that name what was found and what was
 * expected. The number readers go through `number_of`, which evens out how a number is stored, and
 * then check the range. `describe` words the found value, and the small error builders put it into
 * a sentence. `read_record` drives the field callbacks of a record and hands back the first error
 * it meets, so fields read before that error have already been delivered. The errors made here
 * carry no position.
 */
#include "json/read.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/write.hpp"

namespace json {

namespace {

using T = Value::value_t;

// A number as the rules see it: unsigned when not negative, whatever type the
// value was built from.
struct Number {
  // `kind` tells which of the members below holds the number; `none` stands for a value that is
  // not a number.
  enum Kind { unsigned_int, negative_int, floating, none } kind = none;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The library stores a parsed 5 as unsigned but one built from a C++ int as signed. Both come out
// as `unsigned_int` here, so the readers treat them alike, and `negative_int` means strictly below
// zero.
Number number_of(const Value& v) {
  Number n;
  switch (v.type()) {
    case T::number_unsigned:
      n.kind = Number::unsigned_int;
      n.u = v.get<std::uint64_t>();
      break;
    case T::number_integer:
      n.i = v.get<std::int64_t>();
      if (n.i >= 0) {
        n.kind = Number::unsigned_int;
        n.u = static_cast<std::uint64_t>(n.i);
      } else {
        n.kind = Number::negative_int;
      }
      break;
    case T::number_float:
      n.kind = Number::floating;
      n.f = v.get<double>();
      break;
    default: break;
  }
  return n;
}

std::string integer_text(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string integer_text(std::int64_t i) { return fmt::format("integer `{}`", i); }

// The common path of the integer readers: unsigned values up to `max`.
Result<std::uint64_t> unsigned_up_to(const Value& v, std::uint64_t max, std::string_view name) {
  // An integer out of range is an invalid value, while a float is an invalid type even when it is
  // whole. 4294967296 read as u32 gives "invalid value: integer `4294967296`, expected u32".
  const Number n = number_of(v);
  switch (n.kind) {
    case Number::unsigned_int:
      if (n.u > max) return fail(invalid_value(integer_text(n.u), name));
      return n.u;
    case Number::negative_int: return fail(invalid_value(integer_text(n.i), name));
    default: return fail(invalid_type(describe(v), name));
  }
}

constexpr std::string_view pair_name = "an array of length 2";

// Elements are read before the length is fully checked, so a wrong first element is reported ahead
// of a missing second one. [7] gives "invalid length 1, expected an array of length 2"; [1,2,3]
// fails only after both elements were read, with length 3.
template <class U, class F>
Result<std::array<U, 2>> pair_of(const Value& v, F read) {
  if (!v.is_array()) return fail(invalid_type(describe(v), pair_name));
  std::array<U, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= v.size()) return fail(invalid_length(i, pair_name));
    auto r = read(v[i]);
    if (!r) return fail(std::move(r.error()));
    out[i] = *r;
  }
  if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
  return out;
}

}  // namespace

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // `continue` moves on to the next character of the loop, so the checks after the switch see
      // only characters without a short escape.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // The C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string describe(const Value& found) {
  switch (found.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return integer_text(found.get<std::uint64_t>());
    case T::number_integer: return integer_text(found.get<std::int64_t>());
    case T::number_float: return describe_float(found.get<double>());
    case T::string: return describe_string(found.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
  }
  return "null";
}

bool is_null(const Value& v) { return v.is_null(); }

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t given, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", given, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  // The wording follows the number of names: "`a`", "`a` or `b`", then "one of `a`, `b`, `c`".
  switch (names.size()) {
    case 0: return Error(fmt::format("unknown variant `{}`, there are no variants", found));
    case 1: expected = fmt::format("`{}`", names[0]); break;
    case 2: expected = fmt::format("`{}` or `{}`", names[0], names[1]); break;
    default:
      expected = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", names[i]);
      }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", found, expected));
}

std::string with_elements(std::string_view expected, std::size_t count) {
  return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

Result<bool> get_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  return v.get<bool>();
}

Result<std::string> get_string(const Value& v, std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(describe(v), expected));
  return v.get<std::string>();
}

Result<std::uint32_t> get_u32(const Value& v) {
  auto r = unsigned_up_to(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return fail(std::move(r.error()));
  // The bound given above makes the narrowing cast lossless.
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> get_u64(const Value& v) {
  return unsigned_up_to(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> get_i64(const Value& v) {
  const Number n = number_of(v);
  switch (n.kind) {
    case Number::unsigned_int:
      // The largest i64 is compared as unsigned, since casting `n.u` first could turn a large
      // number negative.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(invalid_value(integer_text(n.u), "i64"));
      return static_cast<std::int64_t>(n.u);
    case Number::negative_int: return n.i;
    default: return fail(invalid_type(describe(v), "i64"));
  }
}

// Integers are accepted as well. Above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> get_f64(const Value& v) {
  const Number n = number_of(v);
  switch (n.kind) {
    case Number::unsigned_int: return static_cast<double>(n.u);
    case Number::negative_int: return static_cast<double>(n.i);
    case Number::floating: return n.f;
    default: return fail(invalid_type(describe(v), "f64"));
  }
}

Result<std::array<std::uint32_t, 2>> get_u32_pair(const Value& v) {
  return pair_of<std::uint32_t>(v, get_u32);
}

Result<std::array<std::uint64_t, 2>> get_u64_pair(const Value& v) {
  return pair_of<std::uint64_t>(v, get_u64);
}

// Returns the place of the string in `names`, so the order of that list is part of the contract
// with the caller. The match is exact, including case.
Result<std::size_t> get_variant(const Value& v, std::span<const std::string_view> names,
                                std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(describe(v), expected));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return fail(unknown_variant(s, names));
}

// Accepts a variant as "name" or as {"name": null}. The size check comes first because `begin()`
// may only be read when there is an entry. An unknown name is reported before a wrong content, and
// {"name": 1} fails with "expected unit".
Result<std::size_t> get_enum(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return get_variant(v, names);
  if (!v.is_object()) return fail(invalid_type(describe(v), "string or map"));
  if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
  const auto& [key, value] = *v.get_ref<const Value::object_t&>().begin();
  auto index = get_variant(Value(key), names);
  if (!index) return index;
  if (!value.is_null()) return fail(invalid_type(describe(value), "unit"));
  return index;
}

// An object is read in the byte order of its keys and an array in the order of `fields`, so the
// same record may report a different first error in each form.
Result<> read_record(const Value& v, std::string_view expected, std::span<const Field> fields,
                     Forms forms, const OtherValues& other) {
  if (v.is_object()) {
    std::vector<bool> met(fields.size(), false);
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        // A key that matches no field goes to `other` when there is one, and is skipped otherwise.
        if (other)
          if (auto r = other(key, value); !r) return r;
        continue;
      }
      // A key that is present counts as met even when its value is null; what null means is left
      // to the field's `read`.
      met[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
    }
    // Missing fields are looked for only after the present ones were read, so a bad value wins
    // over a missing key. The first one in the order of `fields` is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!met[i] && fields[i].presence == Presence::required) return fail(missing_field(fields[i].key));
    }
    return {};
  }
  if (v.is_array() && forms == Forms::object_or_array) {
    const std::size_t given = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A short array is stricter than an object: the fields beyond its end must be `defaulted`,
      // not merely other than `required`. With three fields and two elements, a third field that
      // is not defaulted gives "invalid length 2" and an expectation ending in "with 3 elements".
      if (i < given) {
        if (auto r = fields[i].read(v[i]); !r) return r;
      } else if (fields[i].presence != Presence::defaulted) {
        return fail(invalid_length(i, with_elements(expected, fields.size())));
      }
    }
    if (given > fields.size()) return fail(invalid_length(given, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(describe(v), expected));
}

}  // namespace json
