/*
 * Pins what the schema readers accept and the exact wording of their errors. JSON text goes
 * through parsed() into a Value, or straight into a json::Reader, and then into a from_json reader
 * whose result is a value or an error. outcome() flattens that result to one string, so a table
 * can hold good and bad input side by side. The writing checks go the other way, through a
 * json::Writer that appends to a string or through a Value printed compactly.
 */
#include "job-library/schema.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace job_library_schema_test {

using job_library::schema::Bounds;
using job_library::schema::Xy;
using job_library::schema::Xyz;
using json::Value;

// Text that does not parse marks the test as failed but does not end it: the caller goes on with a
// default Value.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(DocumentVersion, RefusesDocumentsWithoutAVersionAndNewerOnes) {
  // A version counts only as a non-negative integer of 32 bits under the exact key `version`. So
  // 1.0, -1 and "1" fail, `Version` is not found, and 4294967296 (2^32) is one too large.
  const char* no_version[] = {
      "[1]", R"("job")", "null", "{}", R"({"version":"1"})", R"({"version":1.0})",
      R"({"version":-1})", R"({"version":4294967296})", R"({"Version":1})", R"({"version":null})",
  };
  for (const char* text : no_version) {
    auto r = job_library::schema::document_version(parsed(text), "job", 1);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), "invalidDocument") << text;
    EXPECT_EQ(r.error().message(), "This job has no version.");
    EXPECT_TRUE(r.error().details().empty());
  }
  // A newer version is refused before anything else is looked at.
  auto newer = job_library::schema::document_version(
      parsed(R"({"version":2,"recipe":"not a recipe","source":[]})"), "recipe", 1);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().code(), "newerVersion");
  EXPECT_EQ(newer.error().message(),
            "This recipe is version 2; this server reads up to version 1. Update it.");
  EXPECT_EQ(json::to_compact(newer.error().details()), R"({"version":2})");
  // The number has to stay an unsigned integer in the details, not become a float or a string.
  EXPECT_TRUE(newer.error().details()["version"].is_number_unsigned());

  // 2^32 - 1 is the largest number still read as a version, so it is reported as newer and not as
  // missing.
  auto max = job_library::schema::document_version(parsed(R"({"version":4294967295})"), "job", 1);
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().message(),
            "This job is version 4294967295; this server reads up to version 1. Update it.");

  // Zero is a version like another: there is an upper limit but no lower one.
  EXPECT_EQ(job_library::schema::document_version(parsed(R"({"version":0})"), "job", 1), 0u);
  EXPECT_EQ(job_library::schema::document_version(parsed(R"({"version":1,"x":true})"), "job", 1), 1u);

  // The reader's own text is set into the sentence, and the full stop is added around it.
  auto wrapped = job_library::schema::unreadable("job", json::Error("missing field `recipe`"));
  EXPECT_EQ(wrapped.code(), "invalidDocument");
  EXPECT_EQ(wrapped.message(), "This job cannot be read: missing field `recipe`.");
  EXPECT_TRUE(wrapped.details().empty());
}

template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(SharedRecords, PointsReadFromObjectsAndArrays) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // Too few and too many elements give different messages. Keys are case-sensitive, and with all
  // three missing the first, `x`, is the one named.
  const Case cases[] = {
      {"[1.5,2,0]", "ok"},
      {"[1,2]", "invalid length 2, expected struct Xyz with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"x":1,"y":2})", "missing field `z`"},
      {R"({"X":1,"Y":2,"Z":3})", "missing field `x`"},
      {R"({"x":1,"y":true,"z":3})", "invalid type: boolean `true`, expected f64"},
      {R"({"x":null,"y":2,"z":3})", "invalid type: null, expected f64"},
      {R"("x")", R"(invalid type: string "x", expected struct Xyz)"},
      {"null", "invalid type: null, expected struct Xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Xyz::from_json(parsed(c.text))), c.outcome) << c.text;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*Xyz::from_json(parsed("[1.5,2,0]")), (Xyz{1.5, 2.0, 0.0}));

  // Integers read as floats and are written back with a fraction.
  auto ints = Xyz::from_json(parsed(R"({"z":3,"y":2,"x":1})"));
  ASSERT_TRUE(ints);
  std::string out;
  json::Writer w(out);
  ints->to_json(w);
  EXPECT_EQ(out, R"({"x":1.0,"y":2.0,"z":3.0})");

  // An unknown key is read past and not written back.
  auto xy = Xy::from_json(parsed(R"({"x":-0.5,"y":1e-7,"w":"extra"})"));
  ASSERT_TRUE(xy);
  // The writer appends to `out`, so the last document must be cleared before the same writer
  // starts another.
  out.clear();
  xy->to_json(w);
  EXPECT_EQ(out, R"({"x":-0.5,"y":1e-7})");
  EXPECT_EQ(outcome(Xy::from_json(parsed("[1]"))), "invalid length 1, expected struct Xy with 2 elements");
  EXPECT_EQ(json::to_compact(xy->to_value()), R"({"x":-0.5,"y":1e-7})");

  // A float that is not finite is held as null and written as null.
  const Xyz odd{std::nan(""), -0.0, 1e300 * 1e300};
  EXPECT_TRUE(odd.to_value()["x"].is_null());
  EXPECT_TRUE(odd.to_value()["z"].is_null());
  out.clear();
  odd.to_json(w);
  EXPECT_EQ(out, R"({"x":null,"y":-0.0,"z":null})");
}

TEST(SharedRecords, PointsReadFromTextWithPositions) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // Columns count from 1 and point at the last character read: column 10 is the closing quote of
  // the second "x", column 7 the closing brace after which `y` is known to be missing. A third
  // element is "trailing characters" here, not an invalid length.
  const Case cases[] = {
      {R"({"x":1,"y":2.5})", "ok"},
      {"[1,2]", "ok"},
      {R"({"x":1,"x":2,"y":3})", "duplicate field `x` at line 1 column 10"},
      {R"({"x":1})", "missing field `y` at line 1 column 7"},
      {"[1]", "invalid length 1, expected struct Xy with 2 elements at line 1 column 3"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {R"({"x":"1","y":2})", R"(invalid type: string "1", expected f64 at line 1 column 8)"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    EXPECT_EQ(outcome(Xy::from_json(r)), c.outcome) << c.text;
  }
  json::Reader r(R"({"y":2.5,"x":-1})");
  EXPECT_EQ(*Xy::from_json(r), (Xy{-1.0, 2.5}));
  json::Reader r3("[1,2,3]");
  EXPECT_EQ(*Xyz::from_json(r3), (Xyz{1, 2, 3}));
}

TEST(SharedRecords, BoundsInBothFormsAndNullAsNone) {
  // Two layers: the outer result says whether reading worked, the inner optional whether there are
  // bounds. Null is a success that holds nothing.
  auto none = Bounds::optional_from_json(parsed("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The two corners may use different forms, and `max` may come first.
  auto b = Bounds::optional_from_json(parsed(R"({"max":[10,20,0.5],"min":{"x":-1,"y":-2,"z":-3}})"));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->min, (Xyz{-1, -2, -3}));
  EXPECT_EQ((*b)->max, (Xyz{10, 20, 0.5}));

  EXPECT_EQ(outcome(Bounds::optional_from_json(parsed(R"({"min":[1,2],"max":[1,2,3]})"))),
            "invalid length 2, expected struct Xyz with 3 elements");
  EXPECT_EQ(outcome(Bounds::optional_from_json(parsed(R"({"min":[1,2,3]})"))), "missing field `max`");
  EXPECT_EQ(outcome(Bounds::optional_from_json(parsed("[[1,2,3]]"))),
            "invalid length 1, expected struct Bounds with 2 elements");
  EXPECT_EQ(outcome(Bounds::optional_from_json(parsed("7"))),
            "invalid type: integer `7`, expected struct Bounds");

  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Writes the key as well as the value, so it belongs inside an open object. The `next` field
  // after it shows that the writer is left ready for another key.
  job_library::schema::write_bounds_field(w, *b);
  w.key("next");
  w.null();
  w.end_object();
  EXPECT_EQ(out,
            R"({"bounds":{"min":{"x":-1.0,"y":-2.0,"z":-3.0},"max":{"x":10.0,"y":20.0,"z":0.5}},"next":null})");
  out.clear();
  w.begin_object();
  // Without bounds the field is still written, as null, and not left out.
  job_library::schema::write_bounds_field(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"bounds":null})");

  // The value form lists max before min.
  EXPECT_EQ(json::to_compact(job_library::schema::bounds_value(*b)),
            R"({"max":{"x":10.0,"y":20.0,"z":0.5},"min":{"x":-1.0,"y":-2.0,"z":-3.0}})");
  EXPECT_EQ(json::to_compact(job_library::schema::bounds_value(std::nullopt)), "null");
}

}  // namespace job_library_schema_test
