/*
 * Checks the text reader from outside, by feeding it short texts and comparing the value or the
 * full error text, position included. The tests go from whole values through `parse`, to typed
 * reads on a Reader, to records read through field tables, and end with skipping and nesting
 * depth. Tables of cases drive the larger tests, and `outcome` turns a Result into one string so
 * that success and failure share a column. Since columns count the bytes already read, the
 * expected positions also pin how far each call reads before it gives up. A Reader moves forward
 * as it is used, so a fresh one is made for each text and each kind of read.
 */
#include "json/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "json/value.hpp"
#include "json/write.hpp"

namespace json_text_test {

using json::Value;

// Gives "ok" for success and otherwise the message with its position. The value itself is dropped,
// so a test that cares about it has to check it separately.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

// The stored kind follows from how the number is written and whether it fits. Plain digits are
// unsigned up to 18446744073709551615 (2^64 - 1), a minus sign gives a signed integer down to
// -2^63, and one step past either limit gives a float. A fraction or an exponent makes a float
// even when the value is whole, as in 1e3, and -0 is a float because an integer would lose its
// sign.
TEST(JsonText, NumbersKeepTheirKind) {
  using T = Value::value_t;
  struct Case {
    const char* text;
    T kind;
  };
  const Case cases[] = {
      {"0", T::number_unsigned},
      {"18446744073709551615", T::number_unsigned},
      {"18446744073709551616", T::number_float},
      {"-1", T::number_integer},
      {"-9223372036854775808", T::number_integer},
      {"-9223372036854775809", T::number_float},
      {"-0", T::number_float},
      {"1.0", T::number_float},
      {"1e3", T::number_float},
      {"1E-2", T::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(json::parse("-0")->get<double>()));
  // The magnitude 2^63 does not fit a positive int64, so this value breaks if the digits are read
  // as signed and negated afterwards.
  EXPECT_EQ(json::parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // Too small a number is rounded to zero, while too large a number is an error.
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
  // This lies just above half of the smallest subnormal (about 4.94e-324), so correct rounding
  // goes up to that subnormal and not down to zero.
  EXPECT_EQ(json::parse("2.4703282292062328e-324")->get<double>(), 5e-324);
  // Below the smallest subnormal: a zero of the number's sign, however written.
  for (const char* tiny : {"-1e-400", "-0.000001e-320", "-123456789012345678901234567890e-360"}) {
    auto v = json::parse(tiny);
    ASSERT_TRUE(v) << tiny;
    // Digits and exponent count together: -0.000001e-320 is -1e-326, below the smallest subnormal
    // although 1e-320 alone is not. This comparison also holds for +0.0, hence the sign check
    // after it.
    EXPECT_EQ(v->get<double>(), 0.0) << tiny;
    EXPECT_TRUE(std::signbit(v->get<double>())) << tiny;
  }
  EXPECT_EQ(json::parse("0.0000000000000001e-310")->get<double>(), 0.0);
  // Past the largest float, whatever the exponent's sign.
  const std::string huge_numbers[] = {"0.001e312", "1000000000000000000000e300", "1" + std::string(400, '0') + "e-10"};
  // The exponent alone does not decide here either: 0.001e312 is 1e309, above the largest double
  // (about 1.8e308), and 1 with 400 zeros and e-10 is 1e390 despite its negative exponent.
  for (const std::string& huge : huge_numbers) {
    auto v = json::parse(huge);
    ASSERT_FALSE(v) << huge;
    // `message()` is compared without the position, which `text()` would add and which differs
    // with the length of each number.
    EXPECT_TRUE(v.error().message() == "number out of range") << v.error().text();
  }
}

TEST(JsonText, ValuesDecodeEscapesAndKeepTheLastOfARepeatedKey) {
  auto v = json::parse(" \t\r\n{\"b\":1,\"a\":[\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"],\"b\":2} \n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["b"], 2u);
  EXPECT_EQ((*v)["a"][0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\");
  // The writer puts "a" before "b" although the text starts with "b", and it leaves the slash and
  // the non-ASCII characters unescaped.
  EXPECT_EQ(json::to_compact(*v), R"({"a":["é😀/\b\f\n\r\t\"\\"],"b":2})");
  auto nul = json::parse(R"("a\u0000b")");
  ASSERT_TRUE(nul);
  // The length 3 is needed: built from the literal alone, the expected string would end at the
  // zero byte.
  EXPECT_EQ(nul->get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonText, MalformedTextNamesTheFaultAndWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(json::parse(c.text)), c.error) << c.text;
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonText, TypedReadsGiveTheValueMessagesWithAPosition) {
  // A null pointer in `u32` or `i64` means that this text is not tried with that type.
  struct Case {
    const char* text;
    const char* u32;
    const char* i64;
  };
  // A number of the right kind but out of range is "invalid value", and one of another kind is
  // "invalid type". So -1 is an invalid value for u32, while -9223372036854775809 no longer fits
  // an integer, is read as a float and is an invalid type for i64. The columns show how much was
  // read for the message: a string is read to its closing quote (column 3), but an array or object
  // is named from its first byte without reading it, so "{}" stays at column 0.
  const Case cases[] = {
      {"7", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2", "ok"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"9223372036854775808", nullptr,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", nullptr,
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
      {" null", "invalid type: null, expected u32 at line 1 column 5",
       "invalid type: null, expected i64 at line 1 column 5"},
      {"\"x\"", "invalid type: string \"x\", expected u32 at line 1 column 3", nullptr},
      {" [1]", "invalid type: sequence, expected u32 at line 1 column 1", nullptr},
      {"{}", "invalid type: map, expected u32 at line 1 column 0", nullptr},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4", nullptr},
      {"x", "expected value at line 1 column 1", nullptr},
  };
  for (const auto& c : cases) {
    if (c.u32) {
      json::Reader r(c.text);
      EXPECT_EQ(outcome(r.read_u32()), c.u32) << c.text;
    }
    if (c.i64) {
      json::Reader r(c.text);
      EXPECT_EQ(outcome(r.read_i64()), c.i64) << c.text;
    }
  }
  // 4294967296 is 2^32, the first value past the u32 range.
  json::Reader big("4294967296");
  EXPECT_EQ(outcome(big.read_u32()), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");

  const std::string_view channels[] = {"stable", "beta"};
  // Names match by exact case, and the string is read whole before it is compared: one space and
  // six bytes give column 7.
  json::Reader variant(R"( "Beta")");
  EXPECT_EQ(outcome(variant.read_variant(channels)),
            "unknown variant `Beta`, expected `stable` or `beta` at line 1 column 7");
  json::Reader number_variant("3");
  EXPECT_EQ(outcome(number_variant.read_variant(channels)),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
  struct EnumCase {
    const char* text;
    const char* outcome;
  };
  // In the object form the value must be null and the object must close after one member. With a
  // second member the error stands at column 12, the end of the first null, because the comma is
  // not read.
  const EnumCase enums[] = {
      {R"("stable")", "ok"},
      {R"( { "beta" : null } )", "ok"},
      {R"("Beta")", "unknown variant `Beta`, expected `stable` or `beta` at line 1 column 6"},
      {R"({"beta":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"beta":null,"stable":null})", "expected value at line 1 column 12"},
      {"null", "expected value at line 1 column 1"},
      {"{}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : enums) {
    json::Reader r(c.text);
    auto res = r.read_enum(channels);
    // Both must say "ok" to get here, and then `finish` proves that the closing brace and the
    // spaces were read too. Any mismatch falls to the other branch, where an unexpected success
    // shows up as "ok" against the expected message.
    if (res && std::string_view(c.outcome) == "ok") {
      EXPECT_TRUE(r.finish()) << c.text;
    } else {
      EXPECT_EQ(outcome(res), c.outcome) << c.text;
    }
  }
  // "ok" does not tell which name was matched, so the index is checked here.
  json::Reader beta(R"({"beta":null})");
  EXPECT_EQ(*beta.read_enum(channels), 1u);

  json::Reader path("1");
  EXPECT_EQ(outcome(path.read_string("path string")),
            "invalid type: integer `1`, expected path string at line 1 column 1");
}

// name (required), count (defaulted), note (optional), when (required).
struct Sample {
  std::string name;
  // A default other than zero, so that a count left alone can be told from one that was read as 0.
  std::uint32_t count = 9;
  std::optional<std::string> note;
  std::uint64_t when = 0;
};

// Reads exactly one Sample from the text, or gives the first error.
json::Result<Sample> read_sample(std::string_view text) {
  json::Reader r(text);
  Sample s;
  // The fields keep references to the members of `s`, so `s` must stay in place until the read is
  // over. Their order matters too: the array form takes values in this order, and missing fields
  // are reported in it.
  const json::TextField fields[] = {
      json::text_field("name", json::Presence::required, s.name),
      json::text_field("count", json::Presence::defaulted, s.count),
      json::text_field("note", json::Presence::optional, s.note),
      json::text_field("when", json::Presence::required, s.when),
  };
  if (auto res = json::read_record(r, "struct Sample", fields); !res) return json::fail(std::move(res.error()));
  // `read_record` stops after the record's closing bracket, so text behind it is refused only by
  // this call.
  if (auto end = r.finish(); !end) return json::fail(std::move(end.error()));
  return s;
}

TEST(JsonText, RecordsFromTextRefuseRepeatedFieldsAndNameThePlace) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // A repeated field is refused as soon as its key is read, before its value: column 27 is the
  // closing quote of the second "name". A missing field is known only at the end, so its error
  // stands at the closing brace. The value of an unknown key is dropped but still checked, so the
  // trailing comma inside "x" fails the whole record.
  const Case cases[] = {
      {R"({"name":"a","when":1})", "ok"},
      {R"({"when":1,"x":{"y":[1,2,{"z":null}]},"name":"a","note":null})", "ok"},
      {R"({"name":"a","when":1,"name":"b"})", "duplicate field `name` at line 1 column 27"},
      {R"({"name":"a","x":1,"x":2,"when":1})", "ok"},  // unknown keys may repeat
      {R"({"when":1})", "missing field `name` at line 1 column 10"},
      {"{\n  \"name\": \"a\"\n}", "missing field `when` at line 3 column 1"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a","when":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"a","when":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","when":[]})", "invalid type: sequence, expected u64 at line 1 column 19"},
      {R"({"x":[1,],"name":"a","when":1})", "trailing comma at line 1 column 9"},
      {R"(["a",0,null,1])", "ok"},
      {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a",0,null,1,2])", "trailing characters at line 1 column 15"},
      {R"(["a",0,null,1,])", "trailing comma at line 1 column 15"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {R"({"name":"a","when":1} [])", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_sample(c.text)), c.outcome) << c.text;
  // The keys come in another order than the fields, and count is absent, so it keeps its 9.
  auto s = read_sample(R"({"note":"hi","when":3,"name":"n\u00e9"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "n\xc3\xa9");
  EXPECT_EQ(s->count, 9u);
  EXPECT_EQ(s->note, "hi");
  EXPECT_EQ(s->when, 3u);
}

TEST(JsonText, RecordsCanKeepTheKeysTheyDoNotName) {
  // A device keeps its other keys; a repeated named key is refused, a repeated
  // other key keeps its last value.
  auto read_device = [](std::string_view text) -> json::Result<std::pair<std::string, Value>> {
    json::Reader r(text);
    std::string id;
    Value extra = Value::object();
    const json::TextField fields[] = {json::text_field("device_id", json::Presence::required, id)};
    // The callback must consume the value of the key it is given. It sees a repeated key each
    // time, and the assignment into `extra` replaces the earlier value, which is why the first
    // "push" leaves no trace of its "a" and "b".
    auto res = json::read_record(r, "struct Device", fields, json::Forms::object_only,
                                 [&](const std::string& key, json::Reader& in) -> json::Result<> {
                                   auto v = in.read_value();
                                   if (!v) return json::fail(std::move(v.error()));
                                   extra[key] = std::move(*v);
                                   return {};
                                 });
    if (!res) return json::fail(std::move(res.error()));
    return std::pair{id, extra};
  };
  auto d = read_device(R"({"push":{"b":1,"a":2},"device_id":"d","activity":null,"push":{"t":"x"}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->first, "d");
  EXPECT_EQ(json::to_compact(d->second), R"({"activity":null,"push":{"t":"x"}})");
  EXPECT_EQ(outcome(read_device(R"({"device_id":"d","device_id":"e"})")),
            "duplicate field `device_id` at line 1 column 28");
  // With `object_only` the array is refused before its bracket is read, hence column 0.
  EXPECT_EQ(outcome(read_device(R"(["d"])")), "invalid type: sequence, expected struct Device at line 1 column 0");

  // The value form hands over the other keys in ascending order.
  std::string id;
  std::string order;
  const json::Field fields[] = {json::field("device_id", json::Presence::required, id)};
  auto v = json::parse(R"({"z":1,"device_id":"d","a":2})");
  ASSERT_TRUE(v);
  // In the text "z" stands before "a", but a parsed Value no longer has the text's order. The
  // callback is not called for device_id, which names a field.
  ASSERT_TRUE(json::read_record(*v, "struct Device", fields, json::Forms::object_only,
                                [&](const std::string& key, const Value&) -> json::Result<> {
                                  order += key;
                                  return {};
                                }));
  EXPECT_EQ(order, "az");
}

TEST(JsonText, FieldReadersWithTheirOwnChecksGetThePosition) {
  json::Reader r(R"({"start":"2:00"})");
  std::string start;
  const json::TextField fields[] = {
      {"start", json::Presence::required, [&](json::Reader& in) -> json::Result<> {
         auto text = in.read_string();
         if (!text) return json::fail(std::move(text.error()));
         // This error is made from a message alone, and `read_record` adds the place where the
         // reader stands. "2:00" has four characters and fails, and the string has been read by
         // then, so the place is its closing quote at column 15.
         if (text->size() != 5) return json::fail(*text + " is not a time of day (HH:MM)");
         start = *text;
         return {};
       }}};
  EXPECT_EQ(outcome(json::read_record(r, "struct WindowText", fields)),
            "2:00 is not a time of day (HH:MM) at line 1 column 15");
}

TEST(JsonText, SkippingAndPartialReading) {
  // A partial reader takes one member and skips the rest unbuilt.
  json::Reader r(R"({"trace":{"lines":[[1,2],[3,4]],"s":"\u00e9"},"record":{"id":"a"},"version":2})");
  ASSERT_TRUE(r.begin_object("struct RecordOf"));
  std::optional<Value> record;
  // Ends when `next_key` gives no key, by which time the closing brace has been read. Calling it
  // again with a value still unread, as for "trace" and "version", steps over that value.
  while (true) {
    auto key = r.next_key();
    ASSERT_TRUE(key) << key.error().text();
    if (!*key) break;
    if (**key == "record") {
      auto v = r.read_value();
      ASSERT_TRUE(v);
      record = *v;
    }
    // Other values are skipped by next_key itself.
  }
  // Passes only if "version", which comes after the wanted member, was consumed along with the
  // closing brace.
  EXPECT_TRUE(r.finish());
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_compact(*record), R"({"id":"a"})");

  json::Reader bad(R"({"trace":[1,{"x" 2}],"record":{}})");
  ASSERT_TRUE(bad.begin_object("struct RecordOf"));
  // The key has to be read first, so that `skip` starts on its value.
  ASSERT_TRUE(*bad.next_key());
  // Skipping still checks the syntax at every level: the missing colon is found inside an object
  // inside the array.
  EXPECT_EQ(outcome(bad.skip()), "expected `:` at line 1 column 18");

  // The second `read_null` meets the 5, answers false and leaves it unread, so `read_u64` can
  // still take it. The reader takes one value after another, and only `finish` insists on the end
  // of the text.
  json::Reader optional("null 5");
  EXPECT_EQ(*optional.read_null(), true);
  EXPECT_EQ(*optional.read_null(), false);
  EXPECT_EQ(*optional.read_u64(), 5u);
  EXPECT_TRUE(optional.finish());
}

}  // namespace json_text_test

namespace json_text_test {

TEST(JsonText, TheDepthOfAValueIsWhatTheReaderCounts) {
  // Depth is the longest chain of containers, not their number: in [[],[[[]]],[]] the outer array
  // and the three nested in its second element give 4. Empty containers count as a level, and
  // brackets inside a string do not.
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"1", 0}, {"\"[{\"", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2,[3]],4]", 3}, {"{\"a\":[{}],\"b\":{\"c\":1}}", 3},
      {"[[],[[[]]],[]]", 4},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::depth(*v), c.depth) << c.text;
  }
  // The deepest value the reader takes has the deepest depth; one more level
  // is refused.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  auto deepest = json::parse(nested(json::max_depth));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(json::depth(*deepest), json::max_depth);
  EXPECT_FALSE(json::parse(nested(json::max_depth + 1)));
  // A value built in memory may be deeper than any text the reader takes.
  Value built = Value::array();
  // Each pass wraps the value in one more array. It starts as an empty array of depth 1, so 5000
  // passes give 5001. Moving both ways avoids copying the whole nest on each pass.
  for (int i = 0; i < 5000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(built));
    built = std::move(outer);
  }
  EXPECT_EQ(json::depth(built), 5001u);
}

}  // namespace json_text_test
