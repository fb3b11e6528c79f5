/*
 * Pins down the exact wording and order of failures when numbers, strings, pairs, variants and
 * records are read from parsed JSON. Most cases are tables of JSON text with the expected outcome:
 * parsed() turns the text into a value, a json reader is applied to it, and outcome() reduces the
 * result to "ok" or the error text. Whole messages are compared, so a reworded message or a
 * changed order of checks fails here. Values read successfully are checked apart from the tables,
 * since "ok" says nothing of what was read.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "json/text.hpp"
#include "json/value.hpp"

namespace {

using json::Value;

// A text that does not parse marks the test as failed but does not stop it: the caller gets a
// default value and goes on to the next case.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Works for any result type because the value itself is dropped; success and failure become
// strings that one table column can hold.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

// One text with the outcome expected from the reader named by each column.
struct NumberCase {
  const char* text;  // parsed, so the number kinds are those of the reader
  const char* u32;
  const char* u64;
  const char* i64;
  const char* f64;
};

// The line between the two messages matters here: an integer outside the range is an invalid
// value, while a number that is not held as an integer is an invalid type.
TEST(JsonValueReading, NumbersFollowTheirKindAndRange) {
  // The rows sit on both sides of the limits: 4294967295 is the largest u32, 9223372036854775807
  // the largest i64 and 18446744073709551615 the largest u64. One more than the last is held as a
  // float, so its error changes from value to type. 1.0, 1e3 and -0 are floats too, although their
  // values are whole.
  const NumberCase cases[] = {
      {"0", "ok", "ok", "ok", "ok"},
      {"4294967295", "ok", "ok", "ok", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", "ok", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64",
       "ok", "ok"},
      {"1.5", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected i64", "ok"},
      {"1.0", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64", "ok"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected i64", "ok"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32", "ok",
       "invalid value: integer `18446744073709551615`, expected i64", "ok"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u32",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64", "ok"},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected u32", "ok", "ok",
       "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32", "ok",
       "invalid value: integer `9223372036854775808`, expected i64", "ok"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32",
       "invalid value: integer `-9223372036854775808`, expected u64", "ok", "ok"},
      {"-0", "invalid type: floating point `-0.0`, expected u32",
       "invalid type: floating point `-0.0`, expected u64",
       "invalid type: floating point `-0.0`, expected i64", "ok"},
      {"true", "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected f64"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u64",
       "invalid type: null, expected i64", "invalid type: null, expected f64"},
      {R"("5")", R"(invalid type: string "5", expected u32)", R"(invalid type: string "5", expected u64)",
       R"(invalid type: string "5", expected i64)", R"(invalid type: string "5", expected f64)"},
      {"[1]", "invalid type: sequence, expected u32", "invalid type: sequence, expected u64",
       "invalid type: sequence, expected i64", "invalid type: sequence, expected f64"},
      {"{}", "invalid type: map, expected u32", "invalid type: map, expected u64",
       "invalid type: map, expected i64", "invalid type: map, expected f64"},
  };
  // All four readers get the same value, so a row shows where they part: 4294967296 fails as u32
  // and passes the other three.
  for (const auto& c : cases) {
    const Value v = parsed(c.text);
    EXPECT_EQ(outcome(json::get_u32(v)), c.u32) << c.text;
    EXPECT_EQ(outcome(json::get_u64(v)), c.u64) << c.text;
    EXPECT_EQ(outcome(json::get_i64(v)), c.i64) << c.text;
    EXPECT_EQ(outcome(json::get_f64(v)), c.f64) << c.text;
  }
  // The table proves acceptance at the limits; these lines prove that no digit or sign is lost
  // there.
  EXPECT_EQ(*json::get_u32(parsed("4294967295")), 4294967295u);
  EXPECT_EQ(*json::get_i64(parsed("-9223372036854775808")), INT64_MIN);
  // An integer in the text is accepted where a float is wanted and converted.
  EXPECT_EQ(*json::get_f64(parsed("3")), 3.0);
  EXPECT_EQ(*json::get_f64(parsed("-2")), -2.0);
  // A value built in code from a signed integer that is not negative counts
  // as unsigned.
  EXPECT_EQ(*json::get_u32(Value(7)), 7u);
  // The sign of a value built in code still counts: -7 is an integer out of range, not a wrong
  // type.
  EXPECT_EQ(outcome(json::get_u32(Value(-7))), "invalid value: integer `-7`, expected u32");
}

// Besides acceptance, this covers how each kind of value is worded as the thing found.
TEST(JsonValueReading, StringsBooleansAndWhatWasFound) {
  struct Case {
    const char* text;
    const char* as_string;
    const char* as_bool;
  };
  // 1e16 is worded with an exponent, unlike 1e3 in the number table, which appears as 1000.0. In
  // the last row the text is decoded first and escaped again for the message: the zero character
  // becomes \0, and the characters 1 and 7f take the braced form.
  const Case cases[] = {
      {R"("a")", "ok", R"(invalid type: string "a", expected a boolean)"},
      {"false", "invalid type: boolean `false`, expected a string", "ok"},
      {"5", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a boolean"},
      {"-2.5", "invalid type: floating point `-2.5`, expected a string",
       "invalid type: floating point `-2.5`, expected a boolean"},
      {"1e16", "invalid type: floating point `1e+16`, expected a string",
       "invalid type: floating point `1e+16`, expected a boolean"},
      {"null", "invalid type: null, expected a string", "invalid type: null, expected a boolean"},
      {R"(["x"])", "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean"},
      {R"({"a":1})", "invalid type: map, expected a string", "invalid type: map, expected a boolean"},
      {R"("q\"b\\s\n\t\r\u0000\u0001\u007f")",
       "ok", R"(invalid type: string "q\"b\\s\n\t\r\0\u{1}\u{7f}", expected a boolean)"},
  };
  // A row accepted by one reader is refused by the other, and the remaining rows are refused by
  // both.
  for (const auto& c : cases) {
    const Value v = parsed(c.text);
    EXPECT_EQ(outcome(json::get_string(v)), c.as_string) << c.text;
    EXPECT_EQ(outcome(json::get_bool(v)), c.as_bool) << c.text;
  }
  // The caller's wording replaces the default "a string" in the message.
  EXPECT_EQ(outcome(json::get_string(Value(1u), "path string")),
            "invalid type: integer `1`, expected path string");
}

// Covers the readers that check more than the kind: the length of a pair, and the name in a
// variant.
TEST(JsonValueReading, PairsAndVariants) {
  struct Case {
    const char* text;
    const char* u32_pair;
  };
  // Too few elements and too many are worded differently: the first names the length wanted, the
  // second asks for fewer elements.
  const Case cases[] = {
      {"[1,2]", "ok"},
      {"[1]", "invalid length 1, expected an array of length 2"},
      {"[]", "invalid length 0, expected an array of length 2"},
      {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
      // An element is read before the length is judged.
      {"[1,-1,3]", "invalid value: integer `-1`, expected u32"},
      {"{}", "invalid type: map, expected an array of length 2"},
      {"null", "invalid type: null, expected an array of length 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(json::get_u32_pair(parsed(c.text))), c.u32_pair) << c.text;
  // The largest u64 does not fit a u32, so this also shows that the pair keeps its full width.
  auto pair = json::get_u64_pair(parsed("[18446744073709551615,0]"));
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)[0], 18446744073709551615ull);

  // Lists of two, three and one names, one for each wording of the alternatives: "or", "one of"
  // and a single name.
  const std::string_view two[] = {"stable", "beta"};
  const std::string_view three[] = {"auto", "ask", "off"};
  const std::string_view one[] = {"only"};
  // The result is the position in the list, so "beta" in second place gives 1.
  EXPECT_EQ(*json::get_variant(Value("beta"), two), 1u);
  // Names are compared with their case, so "Beta" does not match "beta".
  EXPECT_EQ(outcome(json::get_variant(Value("Beta"), two)),
            "unknown variant `Beta`, expected `stable` or `beta`");
  EXPECT_EQ(outcome(json::get_variant(Value("never"), three)),
            "unknown variant `never`, expected one of `auto`, `ask`, `off`");
  EXPECT_EQ(outcome(json::get_variant(Value("x"), one)), "unknown variant `x`, expected `only`");
  // A number is refused for its kind and is not taken as an index into the names.
  EXPECT_EQ(outcome(json::get_variant(Value(3u), two)),
            "invalid type: integer `3`, expected variant identifier");

  struct EnumCase {
    const char* text;
    const char* outcome;
  };
  // In the object form the number of keys is judged before the names: two valid names still fail.
  // With one key, the name must be known and its value must be null, which the message calls a
  // unit.
  const EnumCase enums[] = {
      {R"("beta")", "ok"},
      {R"({"beta":null})", "ok"},
      {R"({"Beta":null})", "unknown variant `Beta`, expected `stable` or `beta`"},
      {R"({"beta":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"beta":null,"stable":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["beta"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : enums) EXPECT_EQ(outcome(json::get_enum(parsed(c.text), two)), c.outcome) << c.text;
  // The object form gives the same index as the plain string "beta" would.
  EXPECT_EQ(*json::get_enum(parsed(R"({"beta":null})"), two), 1u);
}

// A record with every presence: name (required), count (defaulted to 9),
// note (optional), when (required).
struct Sample {
  std::string name;
  // Differs from zero, so a count that was left alone can be told from one that was cleared.
  std::uint32_t count = 9;
  std::optional<std::string> note;
  std::uint64_t when = 0;
};

// The form is a parameter so that one record can be read both with arrays allowed and with objects
// only.
json::Result<Sample> read_sample(const Value& v, json::Forms forms = json::Forms::object_or_array) {
  Sample s;
  // The order of this list is the order of array elements and of missing-field reports. The
  // readers write into s, so s has to exist before them.
  const json::Field fields[] = {
      json::field("name", json::Presence::required, s.name),
      json::field("count", json::Presence::defaulted, s.count),
      json::field("note", json::Presence::optional, s.note),
      json::field("when", json::Presence::required, s.when),
  };
  // On failure the partly filled record is dropped; the caller sees the error alone.
  if (auto r = json::read_record(v, "struct Sample", fields, forms); !r)
    return json::fail(std::move(r.error()));
  return s;
}

// Covers which failure wins when a record has several, in both of its forms.
TEST(JsonValueReading, RecordsFromObjectsAndArrays) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // In ["a"] the defaulted count at index 1 may be absent, so the read first fails at note, index
  // 2, and reports length 2 although one element was given. {"count":1.5} reports the bad type
  // first, because missing fields are looked for last. The unknown keys "Name" and "other" are
  // ignored whatever they hold.
  const Case cases[] = {
      {R"({"name":"a","when":1})", "ok"},
      {R"({"when":1,"name":"a","count":2,"note":null,"Name":5,"other":[{}]})", "ok"},
      // Missing fields are reported in field order after every key was read.
      {"{}", "missing field `name`"},
      {R"({"name":"a"})", "missing field `when`"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      // Keys are visited in ascending order: "name" fails before "when".
      {R"({"when":"x","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"when":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","when":1,"note":7})", "invalid type: integer `7`, expected a string"},
      // Arrays hold the fields in field order.
      {R"(["a",1,null,5])", "ok"},
      {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["a",1,null])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["a",1,null,5,6])", "invalid length 5, expected fewer elements in array"},
      {R"([5,1,null,5,6])", "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"("s")", R"(invalid type: string "s", expected struct Sample)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_sample(parsed(c.text))), c.outcome) << c.text;

  // Keys out of field order still land in their own members, and the absent count keeps its 9.
  auto s = read_sample(parsed(R"({"when":4,"name":"n","note":"hi"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, 9u);
  EXPECT_EQ(s->note, "hi");
  EXPECT_EQ(s->when, 4u);

  // The same array passes in the table above, so the form alone causes this refusal.
  EXPECT_EQ(outcome(read_sample(parsed(R"(["a",1,null,5])"), json::Forms::object_only)),
            "invalid type: sequence, expected struct Sample");
  // One element takes the singular; the record messages above show the plural.
  EXPECT_EQ(json::with_elements("struct variant Strategy::Systemd", 1),
            "struct variant Strategy::Systemd with 1 element");
}

TEST(JsonValueReading, DefaultedFieldsFillAShortArray) {
  // Fields: a (required), b (defaulted), c (defaulted): ["x"] is complete.
  std::string a;
  // Two different defaults, so a mix-up between the fields would show.
  std::uint64_t b = 5, c = 6;
  // Both defaulted fields come last; an optional field in their place would make the short array
  // an error.
  const json::Field fields[] = {json::field("a", json::Presence::required, a),
                                json::field("b", json::Presence::defaulted, b),
                                json::field("c", json::Presence::defaulted, c)};
  // The array ends after index 0, so the read succeeds without touching b or c.
  ASSERT_TRUE(json::read_record(parsed(R"(["x"])"), "struct T", fields));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(c, 6u);
}

}  // namespace
