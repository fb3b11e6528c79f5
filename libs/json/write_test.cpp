/*
 * Checks the writer against fixed expected texts and against outside programs. The first tests
 * compare literal output for floats, strings, streamed containers, indentation and number kinds.
 * The later ones parse sample texts, print them again and compare the result with what jq or
 * Python prints for the same input file, using shared helpers to run commands and make a scratch
 * directory. The last test sends a million doubles through the writer, the reader and a Python
 * script. Tests that need an outside tool skip themselves when it is not installed.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "json/text.hpp"
#include "json/value.hpp"

namespace {

namespace fs = std::filesystem;

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWriter, FloatsTakeTheShortestFormInPlainOrExponentNotation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {-3.0, "-3.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-1e21, "-1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Each case goes through both float_text and a Writer at the outermost level, where no separator
  // may appear.
  for (const auto& c : cases) {
    EXPECT_EQ(json::float_text(c.value), c.text) << "for " << c.text;
    std::string out;
    json::Writer w(out);
    w.float_number(c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    // A std::string rather than a char pointer, so that a case built with an explicit length can
    // hold a NUL byte.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f / </script>", "\"\x7f / </script>\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, CompactStreamKeepsTheWrittenKeyOrder) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("z");
  w.unsigned_number(18446744073709551615ull);
  w.key("a");
  w.begin_array();
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed literal.
  w.signed_number(-9223372036854775807 - 1);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("m");
  w.float_number(1.0);
  w.end_object();
  EXPECT_EQ(out, R"({"z":18446744073709551615,"a":[-9223372036854775808,true,null,{},[]],"m":1.0})");
}

TEST(JsonWriter, PrettyFormIndentsTwoSpacesAndKeepsEmptyContainersShort) {
  // In nlohmann's initializer lists, a list made up only of pairs that start with a string becomes
  // an object. The five names under "migrated" are not pairs, so that list stays an array.
  json::Value config = {{"machineSettings", json::Value::object()},
                        {"tool", json::Value::object()},
                        {"macros", json::Value::array()},
                        {"migrated", {"machineSettings", "connection", "surfaceMap", "tool", "macros"}}};
  std::string out;
  json::Writer w(out, json::Style::pretty);
  // Declared order, not key order, for a record with a fixed shape.
  w.begin_object();
  for (const char* key : {"machineSettings", "tool", "macros", "migrated"}) {
    w.key(key);
    // Writes a generic value into a stream that is already one level deep, so the elements of
    // "migrated" must be indented by four spaces, not two.
    w.value(config[key]);
  }
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"machineSettings\": {},\n"
            "  \"tool\": {},\n"
            "  \"macros\": [],\n"
            "  \"migrated\": [\n"
            "    \"machineSettings\",\n"
            "    \"connection\",\n"
            "    \"surfaceMap\",\n"
            "    \"tool\",\n"
            "    \"macros\"\n"
            "  ]\n"
            "}");

  // A generic value: keys in ascending byte order at every depth.
  auto v = json::parse(R"({"b":{"y":[1,{"q":null,"p":-2.5}],"x":"s"},"a":true,"B":[]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"B\": [],\n"
            "  \"a\": true,\n"
            "  \"b\": {\n"
            "    \"x\": \"s\",\n"
            "    \"y\": [\n"
            "      1,\n"
            "      {\n"
            "        \"p\": -2.5,\n"
            "        \"q\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // An empty container and a scalar as the outermost value: neither gets a line break, before or
  // after.
  EXPECT_EQ(json::to_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::to_pretty(json::Value(7u)), "7");
}

// The stored kind decides the text: the integer 2 prints as 2 and the float 2.0 keeps its ".0".
// The NaN is put in directly, without float_value, so it is the writer that turns it into null.
TEST(JsonWriter, ValuesKeepTheirNumberKinds) {
  json::Value v = json::Value::array();
  v.push_back(std::uint64_t{2});
  v.push_back(std::int64_t{-2});
  v.push_back(2.0);
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(json::to_compact(v), "[2,-2,2.0,null]");
}

// Returns what the command writes to standard output, read in blocks until the end. Standard error
// is not captured. A command that cannot be started gives an empty string, which is why the
// callers check for that before comparing.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell's "command -v" exits with zero when it finds the tool; its output is thrown away.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The process id keeps test processes running at the same time apart, and the name keeps the tests
// within one process apart. Anything left under the same path is removed first, so the directory
// starts out empty.
fs::path scratch_dir(const std::string& name) {
  auto dir = fs::path(::testing::TempDir()) / ("vantrel-json-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(JsonWriter, GenericValuesPrintAsJqSortedCompactPrintsThem) {
  if (!have("jq")) GTEST_SKIP() << "jq is not installed";
  // The inputs cover key sorting with empty and non-ASCII keys, escapes, a repeated key and nested
  // empty containers. The numbers are integers up to 2^53 - 1, which a double holds exactly.
  const char* texts[] = {
      R"({"b":1,"a":2,"c":{"z":[3,2,1],"y":{}}})",
      R"({"é":1,"z":2,"Z":3,"":4,"aa":5,"a":6,"a b":7,"~":8})",
      R"(["tab\there","quote\"","back\\slash","\u0001\u001f","\u00e9\ud83d\ude00","/"])",
      R"({"dup":1,"dup":2,"n":[-9007199254740991,0,9007199254740991,null,true,false]})",
      R"([[],{},[[]],[{}],{"k":[]}])",
  };
  auto dir = scratch_dir("jq");
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().text();
    const auto file = dir / "in.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command reads it.
    std::ofstream(file) << text;
    std::string expected = run("jq -S -c . " + file.string());
    // Also protects pop_back below, which must not be called on an empty string.
    ASSERT_FALSE(expected.empty());
    expected.pop_back();  // jq ends its output with a line feed
    EXPECT_EQ(json::to_compact(*v), expected) << "for " << text;
  }
  // A failed ASSERT returns before this point and leaves the directory with its input file in
  // place.
  fs::remove_all(dir);
}

TEST(JsonWriter, PrettyValuesMatchPythonsIndentedSortedForm) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  const char* texts[] = {
      R"({"secret":"0f","server_id":"x","paired_devices":[],"pending_pairing_request":null})",
      R"({"z":{"b":[1,[2,[]],{}],"a":{"\u0001":"\n\t\"q\""}},"é":-5,"A":[true,false,null]})",
      R"([[[[{"deep":[18446744073709551615,-9223372036854775808]}]]]])",
      R"({})",
  };
  auto dir = scratch_dir("pretty");
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().text();
    const auto file = dir / "in.json";
    std::ofstream(file) << text;
    const std::string expected =
        run("python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
            "indent=2, sort_keys=True, ensure_ascii=False))' " +
            file.string());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(json::to_pretty(*v), expected) << "for " << text;
  }
  fs::remove_all(dir);
}

TEST(JsonWriter, MillionRandomDoublesReadBackBitIdenticalInPythonAndHere) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  // A fixed seed makes the generator give the same raw sequence on every run.
  std::mt19937_64 rng(20261215);
  std::vector<double> values = {0.0,   -0.0,   1.0,   -1.0,  0.1,   1e16, 1e15,  0.00001, 0.000001,
                                5e-324, 2.2250738585072014e-308, 1.7976931348623157e308};
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  while (values.size() < 1'000'000) {
    double d;
    // The current size picks the kind of number. A value rejected below leaves the size unchanged,
    // so the same kind is drawn again until a finite one comes up.
    switch (values.size() % 3) {
      // Random bits can also form an infinity or a NaN, which the check after the switch drops.
      case 0: d = std::bit_cast<double>(rng()); break;  // every exponent
      case 1: d = unit(rng); break;                      // everyday magnitudes
      default: d = std::round(unit(rng) * 1000) / 1000;  // three decimals, as G-code has
    }
    if (std::isfinite(d)) values.push_back(d);
  }
  auto dir = scratch_dir("floats");
  std::string texts;
  std::string bits;
  texts.reserve(values.size() * 24);
  for (double d : values) {
    std::string t;
    json::append_float(t, d);
    // Our own reader gives the same bits back.
    auto back = json::parse(t);
    ASSERT_TRUE(back.has_value()) << t;
    // Compares bits because == would treat 0.0 and -0.0 as equal and so miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << t;
    texts += t;
    texts += '\n';
    char hex[20];
    // Sixteen zero-padded lowercase digits, highest first, which is the form struct.pack('>d',
    // v).hex() gives in the script.
    std::snprintf(hex, sizeof hex, "%016llx\n",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    bits += hex;
  }
  std::ofstream(dir / "texts") << texts;
  std::ofstream(dir / "bits") << bits;
  // Python reads every text back with its own JSON reader, compares the bits,
  // and checks that the digits are exactly those of repr(), the shortest
  // round-trip digits (digits() reduces a text to its significant digits and
  // the exponent of the first, so that notations compare equal).
  std::ofstream(dir / "check.py") << R"PY(
import json, struct, sys
def digits(s):
    s = s.lstrip('-')
    m, _, e = s.partition('e')
    e = int(e) if e else 0
    point = m.find('.')
    if point < 0: point = len(m)
    d = m.replace('.', '')
    lead = len(d) - len(d.lstrip('0'))
    d = d.strip('0')
    if not d: return ('0', 0)
    return (d, point - 1 - lead + e)
bad = 0
count = 0
with open(sys.argv[1]) as texts, open(sys.argv[2]) as bits:
    for t, b in zip(texts, bits):
        t = t.strip(); count += 1
        v = json.loads(t)
        if not isinstance(v, float) or struct.pack('>d', v).hex() != b.strip() or digits(t) != digits(repr(v)):
            bad += 1
            if bad < 10: print('mismatch', t, b.strip(), repr(v))
print('checked', count, 'bad', bad)
)PY";
  // The script pairs the two files line by line. For 0.00001 its digits() finds the point at 1 and
  // five leading zeros, giving ('1', -5), the same as for Python's own 1e-05.
  const std::string report =
      run("python3 " + (dir / "check.py").string() + " " + (dir / "texts").string() + " " +
          (dir / "bits").string());
  // The exact count matters too: zip stops at the shorter file, so a truncated one would show as
  // fewer than 1000000 checked. A script that fails before its last line gives no such report and
  // fails here as well.
  EXPECT_EQ(report, "checked 1000000 bad 0\n");
  fs::remove_all(dir);
}

}  // namespace
