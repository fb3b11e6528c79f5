#pragma once
// The strict JSON text reader (RFC 8259: no comments, no trailing commas, no
// byte-order mark, UTF-8 only). It reads generic values (`parse`) and, as a pull
// reader, typed records straight from text. Messages are those of json/read.hpp
// followed by " at line L column C", the place where reading stopped (the
// column is the number of bytes read on that line); malformed text gives the
// reader's own reasons ("expected value", "trailing characters",
// "EOF while parsing an object", ...).
//
// Thread safety: distinct objects: safe; a shared object: a Reader is unsafe,
// it belongs to one thread at a time; `parse` keeps no state and is safe on
// the same text from any number of threads at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/error.hpp"
#include "json/fwd.hpp"
#include "json/read.hpp"

namespace json {

// The deepest nesting of arrays and objects the reader accepts: a document
// whose containers nest deeper is refused ("recursion limit exceeded").
inline constexpr std::size_t max_depth = 128;

// How deep a value's arrays and objects nest: 0 for a scalar, 1 for an array
// or object of scalars. A value stored inside a document fits when its depth
// plus the containers above it is at most max_depth.
std::size_t depth(const Value& value);

// The whole text as one value; white space may surround it, nothing else.
// A key repeated in one object keeps its last value.
Result<Value> parse(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  enum class Kind : std::uint8_t { null, boolean, number, string, array, object, end, other };
  // What comes next, after white space and the colon that follows a key.
  Result<Kind> peek();

  // True, with the literal read, when null comes next; false and nothing read
  // otherwise.
  Result<bool> read_null();
  Result<bool> read_bool();
  // `expected` names the wanted type in the message ("a string", "path string").
  Result<std::string> read_string(std::string_view expected = "a string");
  // The same, without copying when the string has no escapes; valid until the
  // next call on this reader.
  Result<std::string_view> read_string_view(std::string_view expected = "a string");
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();
  Result<double> read_f64();
  // The index of the name that a string equals exactly.
  Result<std::size_t> read_variant(std::span<const std::string_view> names,
                                   std::string_view expected = "variant identifier");
  // An enumeration given as a string or as an object with one key naming the
  // variant and null as its value; any other value is "expected value".
  Result<std::size_t> read_enum(std::span<const std::string_view> names);
  // Any value; a key repeated in one object keeps its last value.
  Result<Value> read_value();
  // Reads one well-formed value and drops it without building it.
  Result<> skip();

  // Objects: begin_object, then next_key until it gives none (the closing brace
  // is then read); read or skip each key's value before the next key.
  Result<> begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();
  // Arrays: begin_array, then next_element until false (the closing bracket is
  // then read). end_array closes an array whose remaining elements are not
  // wanted: anything but "]" is "trailing characters".
  Result<> begin_array(std::string_view expected);
  Result<bool> next_element();
  Result<> end_array();

  // Only white space may follow.
  Result<> finish();

  Position position() const { return position_of(pos_); }
  // An error where reading stopped, and one at the next byte.
  Error error(std::string message) const { return Error(std::move(message), position()); }
  Error peek_error(std::string message) const;
  // An error without a position gets the place where reading stopped.
  Error locate(Error e) const { return std::move(e).at(position()); }
  // "invalid type: <the next value>, expected <expected>", reading the value
  // found as far as the message needs.
  Error invalid_type(std::string_view expected);

 private:
  struct Number {
    enum Kind : std::uint8_t { unsigned_int, negative_int, floating } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };

  Position position_of(std::size_t index) const;
  // Skips white space and a pending colon; the next byte, or -1 at the end.
  Result<int> prepare();
  void skip_ws();
  int cur() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  Result<> ident(std::string_view rest);
  Result<Number> number();
  Result<std::string_view> string_body(bool keep);
  Result<std::uint64_t> unsigned_up_to(std::uint64_t max, std::string_view name);
  Result<Value> value_at(int c);
  Result<> enter();
  void leave();
  std::string describe_number(const Number& n) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open container: no member read yet
  std::string scratch_;
};

// A record's field for the text reader; see json::Field for the value form.
struct TextField {
  std::string_view key;
  Presence presence;
  std::function<Result<>(Reader&)> read;
};

// Reads a record from text: "{" keys in text order, a repeated field is
// "duplicate field", unknown keys are skipped (they must be well formed), then
// required fields not met are reported in field order; "[" the field values in
// field order, a short array "invalid length", a long one "trailing characters".
// Errors of the field readers without a position get the reader's position.
// `other`, when given, reads the value of every key that names no field (a
// record that keeps them, such as a device's extra keys) instead of skipping it.
using OtherKeys = std::function<Result<>(const std::string& key, Reader&)>;
Result<> read_record(Reader& r, std::string_view expected, std::span<const TextField> fields,
                     Forms forms = Forms::object_or_array, const OtherKeys& other = {});

// Field readers by the target's type, for both forms: bool, std::string,
// std::uint32_t, std::uint64_t, std::int64_t, double, Value, and std::optional of
// any of them (null or absent: none); in the text form also std::vector of any
// of them (an array).
Result<> read_into(const Value& v, bool& out);
Result<> read_into(const Value& v, std::string& out);
Result<> read_into(const Value& v, std::uint32_t& out);
Result<> read_into(const Value& v, std::uint64_t& out);
Result<> read_into(const Value& v, std::int64_t& out);
Result<> read_into(const Value& v, double& out);
Result<> read_into(const Value& v, Value& out);
Result<> read_into(Reader& r, bool& out);
Result<> read_into(Reader& r, std::string& out);
Result<> read_into(Reader& r, std::uint32_t& out);
Result<> read_into(Reader& r, std::uint64_t& out);
Result<> read_into(Reader& r, std::int64_t& out);
Result<> read_into(Reader& r, double& out);
Result<> read_into(Reader& r, Value& out);
template <class T>
Result<> read_into(const Value& v, std::optional<T>& out);
template <class T>
Result<> read_into(Reader& r, std::optional<T>& out);
template <class T>
Result<> read_into(Reader& r, std::vector<T>& out);

// An array, read element by element in order: `element(r)` reads one and
// gives a Result of T; the first failing element ends the read.
template <class T, class F>
Result<std::vector<T>> read_array(Reader& r, F&& element);
// The same into `out`, replaced once the whole array was read: `element(r,
// item)` fills one and gives a Result<>.
template <class T, class F>
Result<> read_array(Reader& r, std::vector<T>& out, F&& element);

// A field that stores into `target` by its type.
template <class T>
Field field(std::string_view key, Presence presence, T& target) {
  return Field{key, presence, [&target](const Value& v) { return read_into(v, target); }};
}
template <class T>
TextField text_field(std::string_view key, Presence presence, T& target) {
  return TextField{key, presence, [&target](Reader& r) { return read_into(r, target); }};
}

// A field read by a record reader of its own: `read` takes the field's value
// (the Value form) or the reader placed on it (the text form) and gives a
// Result of the target's type. An optional target filled by a reader of the
// inner type is none on null (a reader of the optional itself sees the null).
namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T, class F, class In>
constexpr bool null_is_none =
    is_optional<T>::value && !std::is_same_v<typename std::invoke_result_t<F&, In>::value_type, T>;
}  // namespace detail

template <class T, class F>
Field record_field(std::string_view key, Presence presence, T& target, F read) {
  return Field{key, presence, [&target, read](const Value& v) -> Result<> {
                 if constexpr (detail::null_is_none<T, F, const Value&>) {
                   if (is_null(v)) {
                     target.reset();
                     return {};
                   }
                 }
                 auto got = read(v);
                 if (!got) return fail(std::move(got.error()));
                 target = std::move(*got);
                 return {};
               }};
}
template <class T, class F>
TextField text_record_field(std::string_view key, Presence presence, T& target, F read) {
  return TextField{key, presence, [&target, read](Reader& r) -> Result<> {
                     if constexpr (detail::null_is_none<T, F, Reader&>) {
                       auto null = r.read_null();
                       if (!null) return fail(std::move(null.error()));
                       if (*null) {
                         target.reset();
                         return {};
                       }
                     }
                     auto got = read(r);
                     if (!got) return fail(std::move(got.error()));
                     target = std::move(*got);
                     return {};
                   }};
}

template <class T>
Result<> read_into(const Value& v, std::optional<T>& out) {
  if (is_null(v)) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_into(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

template <class T>
Result<> read_into(Reader& r, std::optional<T>& out) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto res = read_into(r, inner); !res) return res;
  out = std::move(inner);
  return {};
}

template <class T, class F>
Result<std::vector<T>> read_array(Reader& r, F&& element) {
  if (auto b = r.begin_array("a sequence"); !b) return fail(std::move(b.error()));
  std::vector<T> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto item = element(r);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

template <class T, class F>
Result<> read_array(Reader& r, std::vector<T>& out, F&& element) {
  auto all = read_array<T>(r, [&element](Reader& e) -> Result<T> {
    T item{};
    if (auto res = element(e, item); !res) return fail(std::move(res.error()));
    return item;
  });
  if (!all) return fail(std::move(all.error()));
  out = std::move(*all);
  return {};
}

template <class T>
Result<> read_into(Reader& r, std::vector<T>& out) {
  return read_array(r, out, [](Reader& e, T& item) { return read_into(e, item); });
}

}  // namespace json
